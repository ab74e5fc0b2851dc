#include "relay.h"

#include <cerrno>
#include <memory>
#include <thread>
#include <utility>
#include <variant>

#include <fcntl.h>
#include <unistd.h>

#include <orvik/common/utf.h>
#include <orvik/platform/file_ops.h>

#include "front.h"
#include "ledger.h"
#include "sandbox.h"
#include "std_streams.h"

namespace orvik::broker {

namespace {

constexpr int RELAY_PIPE_BYTES = 1 << 20;

// Grows a pipe to RELAY_PIPE_BYTES; never shrinks one, and leaves anything
// that is not a pipe alone.
void deepen_pipe(int fd) {
    const int now = ::fcntl(fd, F_GETPIPE_SZ);
    if (now >= 0 && now < RELAY_PIPE_BYTES) (void)::fcntl(fd, F_SETPIPE_SZ, RELAY_PIPE_BYTES);
}

bool is_blank_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_code_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// ---- the three relays ---------------------------------------------------------------

// Broker's standard input to the child's. Ends at the end of input or at the
// first failure; its result is never read.
void relay_stdin(Fd parent_stdin) {
    char chunk[PUMP_CHUNK_BYTES];
    for (;;) {
        long n = 0;
        {
            StdinReader::Lock in(standard_input());
            n = in.read_some(chunk, sizeof chunk);  // retries interrupted reads
        }
        if (n <= 0) break;
        if (!platform::fileio::write_all(parent_stdin.get(), chunk, static_cast<std::size_t>(n))) break;
    }
    parent_stdin.reset();  // the child sees the end of its input
}

struct RelayOutcome {
    bool failed = false;
    std::uint64_t bytes = 0;
};

// The child's standard output to the broker's, holding the standard-output
// lock for its whole run.
void relay_stdout(Fd parent_stdout, RelayOutcome& outcome) {
    // Deeper pipes on both sides let the child and the host run ahead of the
    // relay's small chunks instead of waking up for every one of them.
    deepen_pipe(parent_stdout.get());
    deepen_pipe(1);
    char chunk[PUMP_CHUNK_BYTES];
    {
        StdoutWriter::Lock out(standard_output());
        for (;;) {
            const ssize_t n = ::read(parent_stdout.get(), chunk, sizeof chunk);
            if (n == 0) break;
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EPIPE) break;
                outcome.failed = true;
                break;
            }
            if (!out.write(std::string_view(chunk, static_cast<std::size_t>(n)))) {
                outcome.failed = true;
                break;
            }
            outcome.bytes += static_cast<std::uint64_t>(n);
        }
    }
    parent_stdout.reset();
}

bool write_stderr_code(std::string_view code) {
    std::string line;
    line.reserve(BROKER_LINE_PREFIX.size() + code.size() + 1);
    line.append(BROKER_LINE_PREFIX);
    line.append(code);
    line.push_back('\n');
    return write_stderr_line(line);
}

// The child's standard error, reduced to a presence line and at most three
// diagnostic codes; drained to its end either way so the child never blocks.
Status relay_stderr_diagnostics(Fd parent_stderr) {
    SecretString line;
    line.reserve(MAX_STDERR_LINE_BYTES);
    bool too_long = false;
    bool present_written = false;
    std::size_t diagnostics = 0;
    Status outcome;

    // Takes one complete line; false ends the thread with `outcome` set.
    auto handle_line = [&]() -> bool {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!present_written) {
            if (!write_stderr_line(STDERR_PRESENT_LINE)) {
                outcome = fail(BROKER_ERROR_OUTPUT_FAILED);
                return false;
            }
            present_written = true;
        }
        if (!too_long && diagnostics < MAX_CHILD_DIAGNOSTICS) {
            if (const std::optional<std::string> code = classify_stderr_line(line.view())) {
                if (!write_stderr_code(*code)) {
                    outcome = fail(BROKER_ERROR_OUTPUT_FAILED);
                    return false;
                }
                ++diagnostics;
            }
        }
        wipe_bytes(line);
        too_long = false;
        return true;
    };

    // The child's bytes are taken one at a time from a small block read, so a
    // chatty child costs one read per block rather than one per byte.
    char block[4096];
    bool running = true;
    while (running) {
        const ssize_t n = ::read(parent_stderr.get(), block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EPIPE) {
            outcome = fail(CHILD_STDERR_READ_FAILED);
            break;
        }
        if (n <= 0) {
            // end of input: an unfinished line is still a line
            if (!line.empty() || too_long) (void)handle_line();
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            const char c = block[i];
            if (c == '\n') {
                if (!handle_line()) {
                    running = false;
                    break;
                }
            } else if (line.size() < MAX_STDERR_LINE_BYTES) {
                line.push_back(c);
            } else {
                too_long = true;
            }
        }
        secure_wipe(block, static_cast<std::size_t>(n));
    }
    line.drop();
    parent_stderr.reset();
    return outcome;
}

// What a relay thread hands to the join. Shared with the thread, so that a
// thread left running after a failed wait never outlives its state.
struct StdoutRelayState {
    RelayOutcome outcome;
};
struct StderrRelayState {
    Status outcome;
};

// Starting a thread can only fail by an exception; that ends the program at
// once as an internal fault.
template <class F>
std::thread start_thread(F&& f) noexcept {
    return std::thread(std::forward<F>(f));
}

}  // namespace

std::optional<std::string> classify_stderr_line(std::string_view line) {
    if (line.size() >= DIAG_LINE_PREFIX.size() &&
        line.substr(0, DIAG_LINE_PREFIX.size()) == DIAG_LINE_PREFIX) {
        const std::string_view rest = line.substr(DIAG_LINE_PREFIX.size());
        bool ok = !rest.empty() && rest.size() <= MAX_DIAG_CODE_CHARS;
        for (std::size_t i = 0; ok && i < rest.size(); ++i) ok = is_code_char(rest[i]);
        if (ok) {
            std::string code(CHILD_DIAG_);
            code.append(rest);
            return code;
        }
    }
    std::string lower = utf::ascii_lower(line);
    std::optional<std::string> code;
    for (const DiagKeywordRule& rule : DIAG_KEYWORD_RULES) {
        if (lower.find(rule.text) != std::string::npos) {
            code = std::string(rule.code);
            break;
        }
    }
    if (!code) {
        for (char c : line) {
            if (!is_blank_byte(c)) {
                code = std::string(CHILD_DIAG_ERROR);
                break;
            }
        }
    }
    wipe_string(lower);
    return code;
}

Status run_stdio_broker() {
    ORVIK_ASSIGN_OR_RETURN(ValidatedRun run, read_validated_request(BrokerMode::StdioBroker));
    const LaunchRequest& request = std::get<LaunchRequest>(run.request);
    SecretMap& secrets = run.secrets;

    ORVIK_ASSIGN_OR_RETURN(
        SandboxedRun sandbox,
        start_sandboxed_run(request, secrets, {}, BROKER_PROCESS_MEMORY_LIMIT, BROKER_ACTIVE_PROCESS_LIMIT));
    // Every return below tears the run down, in its order.
    SandboxJob& job = sandbox.job;
    ChildPipes& pipes = sandbox.pipes;
    ChildProcess& child = sandbox.child;
    Fd parent_stdin = std::move(pipes.parent_stdin);
    Fd parent_stdout = std::move(pipes.parent_stdout);
    Fd parent_stderr = std::move(pipes.parent_stderr);

    // The ready line goes out before any byte of the child's, although the
    // child already runs: the stdout relay starts only after it.
    bool ready = false;
    {
        StdoutWriter::Lock out(standard_output());
        ready = out.write(READY_LINE);
    }
    if (ready) {
        StdoutWriter::Lock out(standard_output());
        ready = out.flush();
    }
    if (!ready) {
        parent_stdin.reset();
        parent_stdout.reset();
        parent_stderr.reset();
        return fail(BROKER_OUTPUT_FAILED);
    }

    // The input relay is never joined: it may stay blocked on the broker's
    // standard input until the program ends.
    start_thread([fd = std::move(parent_stdin)]() mutable { relay_stdin(std::move(fd)); }).detach();
    auto out_state = std::make_shared<StdoutRelayState>();
    auto err_state = std::make_shared<StderrRelayState>();
    std::thread out_thread = start_thread([out_state, fd = std::move(parent_stdout)]() mutable {
        relay_stdout(std::move(fd), out_state->outcome);
    });
    std::thread err_thread = start_thread([err_state, fd = std::move(parent_stderr)]() mutable {
        err_state->outcome = relay_stderr_diagnostics(std::move(fd));
    });

    if (wait_for_child(child, std::nullopt) != WaitResult::Object0) {
        // the relays keep running; closing the job ends their input
        out_thread.detach();
        err_thread.detach();
        return fail(CHILD_WAIT_FAILED);
    }
    // Kill on close: descendants that outlive the tool server end here, and
    // with them the last writers of the child's pipes.
    close_sandbox_job(job);
    out_thread.join();
    err_thread.join();

    Status outcome;
    if (out_state->outcome.failed) {
        outcome = fail(CHILD_OUTPUT_PUMP_FAILED);
    } else if (!err_state->outcome) {
        outcome = err_state->outcome;
    }
    sandbox.teardown();
    return outcome;
}

}  // namespace orvik::broker
