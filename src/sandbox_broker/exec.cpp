#include "exec.h"

#include <cerrno>
#include <limits>
#include <memory>
#include <thread>
#include <utility>
#include <variant>

#include <unistd.h>

#include <orvik/common/json.h>
#include <orvik/common/utf.h>

#include "front.h"
#include "ledger.h"
#include "std_streams.h"

namespace orvik::broker {

CapturedOutput capture_output(Fd end, OutputBudget& budget) {
    CapturedOutput out;
    char chunk[EXEC_PUMP_CHUNK_BYTES];
    for (;;) {
        const ssize_t n = ::read(end.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end, broken pipe or a read error: the end of the stream
        const auto got = static_cast<std::size_t>(n);
        std::size_t used = budget.used.load(std::memory_order_relaxed);
        std::size_t remaining = 0;
        std::size_t take = 0;
        for (;;) {
            remaining = used < budget.limit ? budget.limit - used : 0;
            take = std::min(got, remaining);
            const std::size_t grown = used > std::numeric_limits<std::size_t>::max() - take
                                          ? std::numeric_limits<std::size_t>::max()
                                          : used + take;
            if (budget.used.compare_exchange_weak(used, grown, std::memory_order_relaxed)) break;
        }
        out.data.append(chunk, take);
        if (remaining < got) {
            budget.exceeded.store(true, std::memory_order_relaxed);
            out.over_budget = true;
        }
    }
    end.reset();
    return out;
}

std::string encode_exec_result(const ExecSandboxResult& r) {
    json::Writer w(json::Writer::Style::Compact, r.stdout_text.size() + r.stderr_text.size() + 160);
    w.begin_object();
    w.key("exitCode").i64(r.exit_code);
    w.key("timedOut").boolean(r.timed_out);
    w.key("memoryExceeded").boolean(r.memory_exceeded);
    w.key("processesExceeded").boolean(r.processes_exceeded);
    w.key("stdout").string(r.stdout_text);
    w.key("stderr").string(r.stderr_text);
    w.key("stdoutTruncated").boolean(r.stdout_truncated);
    w.key("stderrTruncated").boolean(r.stderr_truncated);
    w.end_object();
    return w.take();
}

Result<WaitOutcome> wait_with_limits(const ChildProcess& child, SandboxJob& job, const OutputBudget& budget,
                                     std::chrono::steady_clock::time_point start, std::uint64_t timeout_ms) {
    WaitOutcome outcome;
    for (;;) {
        const WaitResult waited = wait_for_child(child, EXEC_POLL_INTERVAL_MS);
        if (waited == WaitResult::Object0) return outcome;
        if (waited != WaitResult::Timeout) {
            (void)terminate_sandbox_job(job, ABORT_EXIT_CODE);
            return fail(CHILD_WAIT_FAILED);
        }
        // the budget before the clock: both passed at one poll is the budget
        if (budget.exceeded.load(std::memory_order_relaxed)) {
            if (!terminate_sandbox_job(job, OUTPUT_LIMIT_EXIT_CODE)) return fail(JOB_TERMINATE_FAILED);
            outcome.output_limit = true;
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        const std::uint64_t elapsed =
            now < start ? 0
                        : static_cast<std::uint64_t>(
                              std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
        if (elapsed >= timeout_ms) {
            if (!terminate_sandbox_job(job, TIMEOUT_EXIT_CODE)) return fail(JOB_TERMINATE_FAILED);
            outcome.timed_out = true;
            break;
        }
    }
    if (wait_for_child(child, std::nullopt) != WaitResult::Object0)
        return fail(CHILD_TERMINATION_WAIT_FAILED);
    return outcome;
}

namespace {

Status write_exec_result(const ExecSandboxResult& result) {
    const std::string object = encode_exec_result(result);
    StdoutWriter::Lock out(standard_output());
    if (!out.write(object)) return fail(BROKER_RESULT_ENCODE_FAILED);
    if (!out.write("\n")) return fail(BROKER_OUTPUT_FAILED);
    if (!out.flush()) return fail(BROKER_OUTPUT_FAILED);
    return {};
}

// What a capture thread hands to the join; shared with the thread so that one
// left running after a failure never outlives the budget or its result.
struct CaptureState {
    std::shared_ptr<OutputBudget> budget;
    CapturedOutput result;
};

std::thread spawn_capture_thread(Fd end, std::shared_ptr<CaptureState> state) noexcept {
    // a thread that cannot be started ends the program (noexcept)
    return std::thread([state = std::move(state), end = std::move(end)]() mutable {
        state->result = capture_output(std::move(end), *state->budget);
    });
}

}  // namespace

Status run_exec_sandbox() {
    ORVIK_ASSIGN_OR_RETURN(ValidatedRun run, read_validated_request(BrokerMode::ExecSandbox));
    const ExecSandboxRequest& request = std::get<ExecSandboxRequest>(run.request);
    SecretMap& secrets = run.secrets;

    LaunchRequest launch;
    launch.protocol = std::string(EXEC_LAUNCH_PROTOCOL);
    launch.server_id = std::string(EXEC_SERVER_ID);
    launch.executable = request.executable;
    launch.arguments = request.arguments;
    launch.working_directory = request.working_directory;
    launch.environment = request.environment;
    launch.allowed_read_roots = request.allowed_read_roots;
    launch.credential_environment_names = request.credential_environment_names;
    ORVIK_ASSIGN_OR_RETURN(SandboxedRun sandbox,
                           start_sandboxed_run(launch, secrets, request.allowed_write_roots,
                                               request.max_memory_bytes, request.max_processes));
    // Every return below tears the run down, in its order. The pipes hold no
    // end by then (the parent's are closed or taken just below, the child's
    // were closed once it started), so closing them last or second is alike.
    SandboxJob& job = sandbox.job;
    ChildPipes& pipes = sandbox.pipes;
    ChildProcess& child = sandbox.child;
    // nobody holds the writing end of the child's input: its first read ends
    pipes.parent_stdin.reset();
    Fd parent_stdout = std::move(pipes.parent_stdout);
    Fd parent_stderr = std::move(pipes.parent_stderr);

    auto budget = std::make_shared<OutputBudget>();
    budget->limit = static_cast<std::size_t>(request.max_output_bytes);
    auto out_state = std::make_shared<CaptureState>(CaptureState{budget, {}});
    auto err_state = std::make_shared<CaptureState>(CaptureState{budget, {}});
    std::thread out_thread = spawn_capture_thread(std::move(parent_stdout), out_state);
    std::thread err_thread = spawn_capture_thread(std::move(parent_stderr), err_state);
    const auto start = std::chrono::steady_clock::now();

    auto abandon = [&](ErrorCode code) -> Status {
        // the captures keep running; closing the job ends their input
        out_thread.detach();
        err_thread.detach();
        return fail(code);
    };
    const Result<WaitOutcome> waited =
        wait_with_limits(child, job, *budget, start, request.wall_clock_timeout_ms);
    if (!waited) return abandon(waited.error());
    const std::optional<std::uint32_t> exit_code = child_exit_code(child);
    if (!exit_code) return abandon(CHILD_EXIT_CODE_FAILED);
    // Kill on close: the command's descendants end here, and with them the
    // last writers of the two pipes.
    close_sandbox_job(job);
    out_thread.join();
    err_thread.join();

    ExecSandboxResult result;
    result.exit_code = static_cast<std::int32_t>(*exit_code);
    result.timed_out = waited->timed_out;
    result.memory_exceeded = result.exit_code == STATUS_COMMITMENT_LIMIT;
    result.processes_exceeded = false;
    result.stdout_text = utf::decode_lossy(out_state->result.data);
    result.stderr_text = utf::decode_lossy(err_state->result.data);
    result.stdout_truncated = out_state->result.over_budget || waited->output_limit;
    result.stderr_truncated = err_state->result.over_budget || waited->output_limit;
    const Status written = write_exec_result(result);

    sandbox.teardown();
    result = {};
    out_state->result = {};
    err_state->result = {};
    return written;
}

}  // namespace orvik::broker
