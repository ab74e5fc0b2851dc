// Child processes: the counterpart of CreateProcessW, process waits, exit codes,
// TerminateProcess, job objects with kill-on-close, and OpenProcess probes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orvik/platform/fs.h"
#include "orvik/platform/unique_fd.h"

namespace orvik::platform {

enum class StdStream : std::uint8_t {
    Inherit,  // the parent's own descriptor
    Null,     // the null device
    Pipe,     // a pipe whose other end the Process owns
};

struct ProcessOptions {
    StdStream std_input = StdStream::Inherit;
    StdStream std_output = StdStream::Inherit;
    StdStream std_error = StdStream::Inherit;
    // A job of its own: the child leads a new process group, which is ended as a
    // whole when the job is terminated or released, and the child is killed when
    // the thread that started it ends (so also when the parent dies). A program
    // that leaves the group on purpose leaves the job.
    bool own_job = false;
    // A process group of its own that outlives the parent: terminate_job()
    // ends the whole group, release() leaves it running.
    bool own_group = false;
    // An open descriptor that the child receives as descriptor 3 (the parent's
    // copy stays the parent's).
    std::optional<int> pass_fd;
    // "NAME=value" entries; the parent's environment when absent.
    std::optional<std::vector<std::string>> environment;
    // The parent's current folder when absent.
    std::optional<std::string> working_dir;
    // The most bytes the child may write into any one file: a write beyond it
    // fails (the child gets an error, not a signal), and the child writes no
    // core file. No bound when absent.
    std::optional<std::uint64_t> max_file_bytes;
    // Called in the parent with the child's id once the child exists, in its
    // group if it has one, and before it executes the program, which it does
    // only once this returns true. False, or the parent's end meanwhile, ends
    // the child unrun. Not for start_detached().
    std::function<bool(int pid)> before_exec;
};

class Process {
public:
    enum class WaitStatus : std::uint8_t { Exited, TimedOut, Failed };

    // Starts `program` (a path; a name without "/" is looked up in PATH) with
    // `args` after the program name. Fails when the program cannot be executed,
    // and then no process is left behind.
    static Result<Process> start(const std::string& program, const std::vector<std::string>& args,
                                 const ProcessOptions& options);

    // Starts a program that runs on its own: nothing waits for it, and it leaves
    // no zombie behind when it ends. Pipes are not available here.
    static Status start_detached(const std::string& program, const std::vector<std::string>& args,
                                 const ProcessOptions& options);

    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    // Same as release().
    ~Process();

    int id() const noexcept { return pid_; }
    bool in_own_job() const noexcept { return own_job_; }
    // The parent's ends of the pipes asked for (invalid otherwise). Writing to
    // an input pipe that the child no longer reads raises SIGPIPE unless the
    // program ignores that signal.
    UniqueFd& std_input() noexcept { return stdin_; }
    UniqueFd& std_output() noexcept { return stdout_; }
    UniqueFd& std_error() noexcept { return stderr_; }

    // Asks without waiting: the exit code once the process has ended, nothing
    // while it runs, an error when the query fails. A process ended by
    // terminate() reports the code given there; one ended by another signal
    // reports 128 + the signal number.
    Result<std::optional<int>> exit_code();
    // Waits until the process ends or the time-out passes.
    WaitStatus wait_for(std::chrono::milliseconds timeout);
    WaitStatus wait();

    // Ends the process with the given exit code; one that has already ended is
    // no failure.
    bool terminate(int exit_code);
    // Ends every process of the job or group (the main one too). Without
    // either this is terminate().
    bool terminate_job(int exit_code);
    // Lets go of the process. With a job of its own, everything in the job is
    // ended and the main process is reaped; without one, a process that still
    // runs keeps running.
    void release() noexcept;

private:
    Process() = default;
    Result<std::optional<int>> peek();

    int pid_ = -1;
    UniqueFd pidfd_;
    UniqueFd stdin_, stdout_, stderr_;
    bool own_job_ = false;
    bool own_group_ = false;
    bool exited_ = false;
    int exit_code_ = 0;
    std::optional<int> terminated_with_;
};

// Whether a process of that id exists (the OpenProcess probe): success while it
// runs; no such process is NoSuchProcess; one that exists but may not be
// signalled counts as running.
Status process_is_running(int pid);
// The same probe, except that a process that has exited and only waits to be
// reaped by its parent (a zombie) counts as gone: NoSuchProcess.
Status process_is_live(int pid);

}  // namespace orvik::platform
