// The single-command mode: one command in the sandbox under limits, one result line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "errors.h"
#include "sandbox.h"

namespace orvik::broker {

inline constexpr std::string_view EXEC_SERVER_ID = "exec-sandbox";
inline constexpr std::string_view EXEC_LAUNCH_PROTOCOL = "orvik-mcp-broker/2";
inline constexpr std::chrono::milliseconds EXEC_POLL_INTERVAL_MS{25};
inline constexpr std::uint32_t OUTPUT_LIMIT_EXIT_CODE = 122;
inline constexpr std::uint32_t TIMEOUT_EXIT_CODE = 124;
inline constexpr std::size_t EXEC_PUMP_CHUNK_BYTES = 8'192;
inline constexpr std::int32_t STATUS_COMMITMENT_LIMIT = -1073741523;  // 0xC000012D

// Bytes of standard output and error kept together, shared by the two capture
// threads and read by the main thread.
struct OutputBudget {
    std::size_t limit = 0;
    std::atomic<std::size_t> used{0};
    std::atomic<bool> exceeded{false};
};

struct CapturedOutput {
    std::string data;
    bool over_budget = false;
};

// Reads the pipe end to its end, keeping what the budget allows and dropping
// the rest; closes the end. Cannot fail: a read error counts as the end.
CapturedOutput capture_output(Fd end, OutputBudget& budget);

struct ExecSandboxResult {
    std::int32_t exit_code = 0;
    bool timed_out = false;
    bool memory_exceeded = false;
    bool processes_exceeded = false;
    std::string stdout_text;
    std::string stderr_text;
    bool stdout_truncated = false;
    bool stderr_truncated = false;
};

// How the job of a command ended, when the broker ended it.
struct WaitOutcome {
    bool timed_out = false;
    bool output_limit = false;
};

// Polls the command every EXEC_POLL_INTERVAL_MS until it ends by itself, its
// output exceeds the budget, or timeout_ms have passed since start, looking at
// the budget first; ends the job for a limit and waits for the command.
Result<WaitOutcome> wait_with_limits(const ChildProcess& child, SandboxJob& job, const OutputBudget& budget,
                                     std::chrono::steady_clock::time_point start, std::uint64_t timeout_ms);

// The result object as one compact JSON text, without the line feed.
std::string encode_exec_result(const ExecSandboxResult& result);

// "--exec-sandbox-v1": success once the result line has been written, or the
// first error code.
Status run_exec_sandbox();

}  // namespace orvik::broker
