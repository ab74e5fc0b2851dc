// The supervisor loop that runs the indexer worker one pass at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "orvik/platform/fs.h"
#include "orvik/platform/process.h"

namespace orvik::tray {

using platform::SysError;
using Duration = std::chrono::milliseconds;
using StopFlag = std::atomic<std::uint8_t>;
using SharedFlag = std::shared_ptr<std::atomic<std::uint8_t>>;

enum class WorkerState : std::uint8_t { Standby = 0, Indexing = 1, WaitingLock = 2, Unavailable = 3 };

inline constexpr Duration POLL_INTERVAL{250};
inline constexpr Duration SLEEP_SLICE{100};
inline constexpr Duration STOP_GRACE{3000};
inline constexpr Duration GRACE_POLL_INTERVAL{50};
inline constexpr Duration FAILURE_BACKOFF_BASE{30'000};
inline constexpr Duration FAILURE_BACKOFF_CAP{300'000};

struct SupervisorConfig {
    std::string data_dir;
    std::string worker_path;
    Duration reconcile_interval{300'000};
    Duration poll_interval = POLL_INTERVAL;
    Duration stop_grace = STOP_GRACE;
    Duration failure_backoff_base = FAILURE_BACKOFF_BASE;
    SharedFlag worker_state;
    SharedFlag paused;
};

SharedFlag new_shared_flag();

Duration failure_backoff(std::uint32_t failures, Duration base);
void sleep_unless_stopped(Duration duration, const StopFlag& stop);

// The running worker in a job of its own; destroying it is kill_worker.
struct WorkerProcess {
    platform::Process process;
};

platform::Result<WorkerProcess> spawn_worker(const std::string& worker_path);
void stop_worker_gracefully(WorkerProcess& worker, Duration grace);
void terminate_worker_job(WorkerProcess& worker);
void kill_worker(std::optional<WorkerProcess>& worker);

// Creates the data folder and its missing parents (mode 0700 for new folders).
platform::Status create_data_folder(const std::string& path);

// Returns an error only from start-up (data folder, supervisor lock).
platform::Status run_supervisor(SupervisorConfig config, const StopFlag& stop);

}  // namespace orvik::tray
