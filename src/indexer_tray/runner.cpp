/*
 * Runs the indexer worker as a series of passes and keeps a shared state code current for the
 * tray. run_supervisor takes the data folder's supervisor lock, then polls. While paused or while
 * the desktop presence lock is held, it stops the worker. Otherwise it reads the worker's exit
 * code and chooses between Indexing, a wait of reconcile_interval after a clean pass, or a growing
 * failure backoff. When the wait is over it spawns the next pass. The stop flag and the stop lock
 * file both end the loop; a running worker then gets its grace period before its job is ended.
 */
#include "runner.h"

#include <sys/stat.h>
#include <cerrno>
#include <limits>
#include <thread>

#include "lock_files.h"
#include "orvik/platform/file_ops.h"

namespace orvik::tray {

namespace {
using Clock = std::chrono::steady_clock;

void store(const SharedFlag& flag, WorkerState s) {
    flag->store(static_cast<std::uint8_t>(s), std::memory_order_relaxed);
}
WorkerState load_state(const SharedFlag& flag) {
    return static_cast<WorkerState>(flag->load(std::memory_order_relaxed));
}
bool is_set(const StopFlag& f) { return f.load(std::memory_order_relaxed) != 0; }
}  // namespace

SharedFlag new_shared_flag() { return std::make_shared<std::atomic<std::uint8_t>>(0); }

// Doubles the base for each failure after the first, at most four times, then caps the result.
// With a 30 s base, 1 failure gives 30 s and 3 give 120 s; 5 or more would give 480 s but are
// capped at 300 s. Zero failures give the base, and a negative base counts as zero.
Duration failure_backoff(std::uint32_t failures, Duration base) {
    const std::uint32_t exponent = failures == 0 ? 0 : std::min<std::uint32_t>(failures - 1, 4);
    const auto cap = FAILURE_BACKOFF_CAP.count();
    const auto b = std::max<Duration::rep>(base.count(), 0);
    // base * 2^exponent saturates; 2^4 keeps the shift small.
    const Duration::rep limit = std::numeric_limits<Duration::rep>::max() >> exponent;
    const Duration::rep scaled = b > limit ? std::numeric_limits<Duration::rep>::max() : (b << exponent);
    return Duration(std::min(scaled, cap));
}

void sleep_unless_stopped(Duration duration, const StopFlag& stop) {
    const auto deadline = Clock::now() + duration;
    // Sleeps in slices of at most SLEEP_SLICE, so a raised stop flag is noticed within about one
    // slice rather than after the whole duration.
    while (!is_set(stop)) {
        const auto now = Clock::now();
        if (now >= deadline) return;
        std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, SLEEP_SLICE));
    }
}

platform::Result<WorkerProcess> spawn_worker(const std::string& worker_path) {
    platform::ProcessOptions opts;
    opts.std_input = opts.std_output = opts.std_error = platform::StdStream::Null;
    opts.own_job = true;
    // Each spawn passes --once and gives no standard streams, and the worker gets a job of its own
    // so that ending the job also ends anything the worker started.
    ORVIK_ASSIGN_OR_RETURN(platform::Process p, platform::Process::start(worker_path, {"--once"}, opts));
    return WorkerProcess{std::move(p)};
}

void terminate_worker_job(WorkerProcess& worker) {
    worker.process.terminate(1);
    worker.process.terminate_job(1);
}

void stop_worker_gracefully(WorkerProcess& worker, Duration grace) {
    const auto deadline = Clock::now() + grace;
    while (Clock::now() < deadline) {
        // Ended, or no longer observable: either way the wait is over.
        if (const auto exited = worker.process.exit_code(); !exited || *exited) break;
        std::this_thread::sleep_for(GRACE_POLL_INTERVAL);
    }
    // The job is ended even after a clean exit, so processes the worker left behind do not outlive
    // it; wait then collects the worker.
    terminate_worker_job(worker);
    worker.process.wait();
}

void kill_worker(std::optional<WorkerProcess>& worker) {
    if (!worker) return;
    terminate_worker_job(*worker);
    worker.reset();  // releases the job: everything left in it is ended
}

platform::Status create_data_folder(const std::string& path) {
    // An empty path, or the root alone, is left alone.
    if (path.find_first_not_of('/') == std::string::npos) return {};
    return platform::fileio::make_directories(path, 0700);
}

namespace {

void shutdown_worker(std::optional<WorkerProcess>& worker, const SupervisorConfig& c) {
    // Holding the stop lock tells the worker (and other probes) that a stop is
    // under way; someone else holding it is fine.
    LockAttempt stop_lock = try_hold_lock_file(platform::join_path(c.data_dir, STOP_LOCK_FILE));
    // The stop lock is held only across the grace period and is released before the job is ended.
    stop_worker_gracefully(*worker, c.stop_grace);
    stop_lock.fd.reset();
    kill_worker(worker);
}

}  // namespace

platform::Status run_supervisor(SupervisorConfig c, const StopFlag& stop) {
    ORVIK_RETURN_IF_ERROR(create_data_folder(c.data_dir));
    // supervisor_lock stays alive for the whole function, so this folder keeps this supervisor
    // until run_supervisor returns.
    LockAttempt supervisor_lock = try_hold_lock_file(platform::join_path(c.data_dir, SUPERVISOR_LOCK_FILE));
    if (supervisor_lock.error != SysError::None) {
        // Another supervisor serves this folder: nothing to do.
        if (is_sharing_violation(supervisor_lock.error)) return {};
        return supervisor_lock.error;
    }

    auto next_start = Clock::now();
    std::uint32_t failures = 0;
    std::optional<WorkerProcess> worker;
    auto fail_once = [&] {
        // Saturates instead of wrapping, so after very many failures the backoff cannot drop back
        // to the base.
        if (failures != UINT32_MAX) ++failures;
        store(c.worker_state, WorkerState::Unavailable);
        next_start = Clock::now() + failure_backoff(failures, c.failure_backoff_base);
    };

    while (true) {
        if (is_set(stop) || stop_requested(c.data_dir)) break;

        // While paused, the worker is stopped but next_start is left alone, so a pass that was
        // waiting out a backoff or reconcile interval still waits after resuming.
        if (c.paused->load(std::memory_order_relaxed) != 0) {
            store(c.worker_state, WorkerState::WaitingLock);
            if (worker) {
                stop_worker_gracefully(*worker, c.stop_grace);
                kill_worker(worker);
            }
            sleep_unless_stopped(c.poll_interval, stop);
            continue;
        }

        if (lock_is_held(c.data_dir, DESKTOP_PRESENCE_LOCK_FILE)) {
            store(c.worker_state, WorkerState::Standby);
            if (worker) {
                stop_worker_gracefully(*worker, c.stop_grace);
                // Unlike a pause, a desktop session resets next_start, so a pass starts on the
                // first turn after the desktop application leaves.
                next_start = Clock::now();
                kill_worker(worker);
            }
            sleep_unless_stopped(c.poll_interval, stop);
            continue;
        }

        if (worker) {
            // The result has three cases. No value means the process can no longer be observed. An
            // empty inner value means it is still running. An inner value is its exit status, and
            // only status 0 resets the failure count.
            const auto code = worker->process.exit_code();
            if (!code) {
                kill_worker(worker);
                fail_once();
            } else if (!*code) {
                store(c.worker_state, WorkerState::Indexing);
            } else if (**code == 0) {
                kill_worker(worker);
                store(c.worker_state, WorkerState::Standby);
                failures = 0;
                next_start = Clock::now() + c.reconcile_interval;
            } else {
                kill_worker(worker);
                fail_once();
            }
        }

        if (!worker) {
            if (Clock::now() >= next_start) {
                if (auto spawned = spawn_worker(c.worker_path)) {
                    worker = std::move(*spawned);
                    store(c.worker_state, WorkerState::Indexing);
                } else {
                    fail_once();
                }
            } else if (load_state(c.worker_state) != WorkerState::Unavailable) {
                store(c.worker_state, WorkerState::Standby);
            }
        }

        sleep_unless_stopped(c.poll_interval, stop);
    }

    if (worker) shutdown_worker(worker, c);
    store(c.worker_state, WorkerState::Standby);
    return {};
}

}  // namespace orvik::tray
