// The job's active-process limit: live processes, not threads, and not the
// ended ones their parents have yet to reap. The job's init traces every task
// of the job, and every process creation (clone without CLONE_THREAD, fork,
// vfork) stops for it: it counts the namespace's live processes in its own
// /proc and lets the call go on or fails it with EAGAIN, as a full
// RLIMIT_NPROC would. A traced stop is not ended by a signal, so a creation
// never fails with EINTR, which no fork of the kernel's own returns and which
// shells report as "cannot fork". Threads pass unasked; only the job's task
// backstop (job_limits.h) bounds them.
#pragma once

#include <linux/filter.h>
#include <sys/types.h>

#include <cstdint>

namespace orvik::platform::sandbox {

// The filter that stops process creations for the tracer, built once per
// process like the system-call filter; nullptr when it cannot be built. A
// creation of a task that nothing traces fails with ENOSYS.
const sock_fprog* process_creation_filter();

// In the command, after no_new_privs: loads the filter. False with errno.
// Allocates nothing.
bool install_process_creation_filter(const sock_fprog* filter) noexcept;

// In the init: traces `command`, which waits before its program, and every
// task that the job starts from then on. False with errno where the system
// allows no tracing here. Allocates nothing.
bool trace_job(pid_t command) noexcept;

// Live processes of the namespace besides its init, at most `enough`:
// counting stops there. Allocates nothing.
std::uint32_t count_live_processes(int proc, std::uint32_t enough) noexcept;

// The init's answers to the job's traced stops. Creations are answered one at
// a time: the next is counted only once the one let go before it has made its
// process or failed, so two at once cannot both take the last slot. One per
// init: the creations it holds back wait in one static queue, as large as the
// task backstop. Allocates nothing.
class CreationGate {
public:
    // `proc`: a descriptor of the namespace's own /proc.
    CreationGate(int proc, std::uint32_t limit) noexcept : proc_(proc), limit_(limit) {}
    CreationGate(const CreationGate&) = delete;
    CreationGate& operator=(const CreationGate&) = delete;

    // A traced task that waitpid reported stopped, with its status.
    void stopped(pid_t task, int status) noexcept;
    // A traced task that waitpid reported ended.
    void ended(pid_t task) noexcept;

private:
    void answer(pid_t task) noexcept;
    void settle() noexcept;

    int proc_;
    std::uint32_t limit_;
    pid_t letting_go_ = -1;  // a creation let go that has not yet made its process
};

}  // namespace orvik::platform::sandbox
