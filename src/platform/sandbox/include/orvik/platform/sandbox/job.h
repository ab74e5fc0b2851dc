// Job objects and sandboxed child processes, the counterpart of
// CreateJobObjectW, InitializeProcThreadAttributeList, CreateProcessW with a
// suspended start, AssignProcessToJobObject, ResumeThread, TerminateJobObject,
// WaitForSingleObject and GetExitCodeProcess.
//
// A child is cloned into user, PID, network, mount, IPC, UTS and cgroup
// namespaces of its own; the broker maps the namespace's ids (identity.h).
// The child sets itself up (a Landlock ruleset over the system folders, the
// profile's roots and its own folder, opened by the broker; a root of its own
// holding only those, a /dev of harmless nodes and a fresh /proc; loopback
// only, the profile's ids, a session of its own, an empty session keyring,
// death with the thread that started it, no_new_privs, the system-call filter
// of syscall_filter.h) and then waits: the job's limits reach it on
// assignment, and resuming it lets it execute the program. The child stays as
// the namespace's init and runs the program as its one child (job_init.h): the
// process handle is the init's, which ends with the program's status. Ending
// the init ends every process of the namespace, which is what ending the job
// means here.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <orvik/common/result.h>

#include "orvik/platform/sandbox/app_container.h"
#include "orvik/platform/sandbox/fd.h"

namespace orvik::platform::sandbox {

// STILL_ACTIVE, what GetExitCodeProcess reports for a process that runs.
inline constexpr std::uint32_t STILL_ACTIVE = 259;

struct ProcessState;

enum class WaitResult : std::uint8_t { Object0, Timeout, Failed };

// The process handle of a child.
class ProcessHandle {
public:
    ProcessHandle() = default;
    explicit ProcessHandle(std::shared_ptr<ProcessState> s) : state_(std::move(s)) {}

    bool valid() const noexcept { return state_ != nullptr; }
    // The process id as the broker's namespace sees it.
    int pid() const noexcept;
    // nullopt waits without a limit.
    WaitResult wait(std::optional<std::chrono::milliseconds> timeout) const;
    // STILL_ACTIVE while it runs; a process ended by a job or by terminate()
    // reports the code given there, one ended by another signal 128 + signal.
    std::optional<std::uint32_t> exit_code() const;
    // TerminateProcess.
    bool terminate(std::uint32_t exit_code) const;
    // CloseHandle: reaps an ended process; a running one keeps running.
    void close() noexcept;

    const std::shared_ptr<ProcessState>& state() const noexcept { return state_; }

private:
    std::shared_ptr<ProcessState> state_;
};

enum class ResumeResult : std::uint8_t { Resumed, ExecFailed, Failed };

// The thread handle of a suspended child: the channel it waits on.
class ThreadHandle {
public:
    ThreadHandle() = default;
    explicit ThreadHandle(Fd channel) : channel_(std::move(channel)) {}
    bool valid() const noexcept { return channel_.valid(); }
    // ResumeThread: lets the child execute its program and waits until it has
    // (ExecFailed when the program could not be executed).
    ResumeResult resume();
    void close() noexcept { channel_.reset(); }
    int channel() const noexcept { return channel_.get(); }

private:
    Fd channel_;
};

// Clamped to what the broker can grant when the child takes them on; the
// largest value of a field is no limit.
struct JobLimits {
    std::uint64_t process_memory = 0;    // bytes of address space per process
    std::uint32_t active_processes = 0;  // live processes of the job, threads not counted
};

class JobObject {
public:
    static std::optional<JobObject> create();  // CreateJobObjectW
    JobObject(JobObject&& o) noexcept
        : open_(std::exchange(o.open_, false)),
          limits_set_(o.limits_set_),
          limits_(o.limits_),
          processes_(std::move(o.processes_)) {}
    JobObject& operator=(JobObject&&) noexcept;
    JobObject(const JobObject&) = delete;
    JobObject& operator=(const JobObject&) = delete;
    ~JobObject() { close(); }

    // SetInformationJobObject with kill-on-close, the per-process memory limit
    // and the active-process limit.
    bool set_limits(const JobLimits& limits);
    // AssignProcessToJobObject: the suspended child takes on the limits.
    bool assign(const ProcessHandle& process, const ThreadHandle& thread);
    // TerminateJobObject: every process of the job ends; the first one
    // reports exit_code.
    bool terminate(std::uint32_t exit_code);
    // CloseHandle: kill on close. Returns once the job's processes have ended
    // (at most a few seconds for one stuck in the kernel); the first process
    // stays to be reaped through its handle.
    void close() noexcept;
    bool valid() const noexcept { return open_; }

private:
    JobObject() = default;
    bool open_ = false;
    bool limits_set_ = false;
    JobLimits limits_;
    std::vector<std::shared_ptr<ProcessState>> processes_;
};

// The attribute list of a child start.
class ProcThreadAttributeList {
public:
    // The size query of InitializeProcThreadAttributeList.
    static std::size_t required_size(std::uint32_t attribute_count);
    bool initialize(std::uint32_t attribute_count);
    // PROC_THREAD_ATTRIBUTE_SECURITY_CAPABILITIES with no capabilities; fails
    // when this system cannot confine a child (no Landlock).
    bool update_security_capabilities(const AppContainerSid& sid);
    // PROC_THREAD_ATTRIBUTE_HANDLE_LIST: the only descriptors the child keeps.
    bool update_handle_list(const int* fds, std::size_t count);

    bool initialized() const noexcept { return initialized_; }
    const std::optional<AppContainerSid>& sid() const noexcept { return sid_; }
    const std::vector<int>& handles() const noexcept { return handles_; }

private:
    bool initialized_ = false;
    std::uint32_t count_ = 0;
    std::uint32_t used_ = 0;
    std::optional<AppContainerSid> sid_;
    std::vector<int> handles_;
};

struct StartupInfo {
    int std_input = -1;
    int std_output = -1;
    int std_error = -1;
};

struct CreatedProcess {
    ProcessHandle process;
    ThreadHandle thread;
};

// CreateProcessW with CREATE_SUSPENDED inside the container of the attribute
// list's SID. The command line is split back into arguments by the Windows
// rules; the environment block (NAME=value units, each ended by a NUL, and one
// more NUL) becomes the child's environment.
Result<CreatedProcess> create_process_suspended(std::u16string_view application,
                                                std::u16string_view command_line,
                                                std::u16string_view environment_block,
                                                std::u16string_view current_directory,
                                                const StartupInfo& startup,
                                                const ProcThreadAttributeList& attributes);

// The highest Landlock ABI of the running kernel, 0 when there is none.
int landlock_abi();

}  // namespace orvik::platform::sandbox
