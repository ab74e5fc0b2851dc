// The job's active-process limit: live processes, not threads, and not the
// ended ones their parents have yet to reap. Every process creation of the
// command and its descendants (clone without CLONE_THREAD, fork, vfork) waits
// in the kernel for the job's init, which counts the namespace's live
// processes in its own /proc and lets the call go on or fails it with EAGAIN,
// as a full RLIMIT_NPROC would. Threads pass unasked; only the job's task
// backstop (job_limits.h) bounds them.
#pragma once

#include <linux/filter.h>

#include <cstdint>

namespace orvik::platform::sandbox {

// The filter that hands process creations to a listener, built once per
// process like the system-call filter; nullptr when it cannot be built.
const sock_fprog* process_creation_filter();

// In the command, after no_new_privs: loads the filter and gives its
// listener, or -1 with errno. Allocates nothing.
int install_process_creation_filter(const sock_fprog* filter) noexcept;

// In the init: answers one waiting creation from `listener`, counting the
// live processes that /proc (`proc`, a descriptor of the namespace's own
// /proc) shows besides the init itself against `limit`. False once the
// listener has nothing more to give (every filtered process has ended).
// `settling` carries the last process id from one call to the next (-1 at
// first): a creation let go is waited for, until its process shows, before
// the next one is counted. Allocates nothing.
bool answer_process_creation(int listener, int proc, std::uint32_t limit, long& settling) noexcept;

// Live processes of the namespace besides its init, at most `enough`:
// counting stops there. Allocates nothing.
std::uint32_t count_live_processes(int proc, std::uint32_t enough) noexcept;

}  // namespace orvik::platform::sandbox
