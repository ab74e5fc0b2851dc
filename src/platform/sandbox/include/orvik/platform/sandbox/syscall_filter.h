// The system calls a sandboxed program is refused: what container runtimes
// refuse an unprivileged workload by default (key management, new namespaces,
// io_uring, bpf, perf events, userfaultfd, kexec, module loading, mounts,
// clock and system settings). A refused call fails with EPERM; clone3 fails
// with ENOSYS, so that the C library falls back to clone, whose flags the
// filter can see. Sockets of families other than Unix, IPv4, IPv6 and netlink
// fail with EAFNOSUPPORT, netlink sockets other than the routing one with EPERM.
#pragma once

#include <linux/filter.h>

namespace orvik::platform::sandbox {

// The filter as a program for seccomp(2), built once per process; nullptr
// when it cannot be built. The child loads it after no_new_privs, without
// allocating.
const sock_fprog* sandbox_syscall_filter();

}  // namespace orvik::platform::sandbox
