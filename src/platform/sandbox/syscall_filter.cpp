#include "orvik/platform/sandbox/syscall_filter.h"

#include <linux/netlink.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <vector>

#include "filter_export.h"
#include "orvik/platform/sandbox/fd.h"
#include "owners.h"

namespace orvik::platform::sandbox {

namespace {

constexpr const char* REFUSED[] = {
    // keys: the host's keyrings, and keys that would outlive the job
    "add_key",
    "request_key",
    "keyctl",
    // namespaces of its own (clone is filtered by its flags below)
    "unshare",
    "setns",
    // kernel interfaces with a long record of privilege escalation
    "io_uring_setup",
    "io_uring_enter",
    "io_uring_register",
    "bpf",
    "perf_event_open",
    "userfaultfd",
    // the kernel itself
    "kexec_load",
    "kexec_file_load",
    "init_module",
    "finit_module",
    "delete_module",
    "create_module",
    "get_kernel_syms",
    "query_module",
    "reboot",
    "swapon",
    "swapoff",
    "syslog",
    "acct",
    "lookup_dcookie",
    "uselib",
    "nfsservctl",
    "sysfs",
    "_sysctl",
    "ustat",
    "vm86",
    "vm86old",
    "iopl",
    "ioperm",
    // mounts and file handles that bypass path checks
    "mount",
    "umount",
    "umount2",
    "pivot_root",
    "mount_setattr",
    "move_mount",
    "open_tree",
    "fsopen",
    "fsconfig",
    "fsmount",
    "fspick",
    "name_to_handle_at",
    "open_by_handle_at",
    "quotactl",
    "quotactl_fd",
    // clocks and system settings
    "clock_adjtime",
    "clock_settime",
    "settimeofday",
    "stime",
    "adjtimex",
    // memory placement across the host's nodes
    "mbind",
    "set_mempolicy",
    "migrate_pages",
    "move_pages",
};

constexpr unsigned long NAMESPACE_FLAGS[] = {CLONE_NEWUSER, CLONE_NEWNS,  CLONE_NEWPID,   CLONE_NEWNET,
                                             CLONE_NEWIPC,  CLONE_NEWUTS, CLONE_NEWCGROUP};

// The socket families a tool server needs: local sockets, the namespace's own
// loopback, and netlink for listing its interfaces. Others reach what the
// network namespace does not separate (the hypervisor's vsock ports, Bluetooth,
// CAN) or kernel interfaces a tool has no use for.
constexpr unsigned ALLOWED_FAMILIES[] = {AF_UNIX, AF_INET, AF_INET6, AF_NETLINK};
constexpr unsigned FAMILY_LIMIT = 64;  // above AF_MAX of any kernel

bool refuse_socket_families(scmp_filter_ctx ctx) {
    bool ok = true;
    const auto refuse = SCMP_ACT_ERRNO(EAFNOSUPPORT);
    for (int call : {SCMP_SYS(socket), SCMP_SYS(socketpair)}) {
        // The family is an int: the kernel reads the low 32 bits of the argument.
        for (unsigned family = 0; family < FAMILY_LIMIT; ++family) {
            if (std::find(std::begin(ALLOWED_FAMILIES), std::end(ALLOWED_FAMILIES), family) !=
                std::end(ALLOWED_FAMILIES))
                continue;
            if (::seccomp_rule_add(ctx, refuse, call, 1, SCMP_A0(SCMP_CMP_MASKED_EQ, 0xFFFFFFFFul, family)) !=
                0)
                ok = false;
        }
        // Families from the limit up, and any value with bits above the low 32
        // set, which no C library passes for a family.
        if (::seccomp_rule_add(ctx, refuse, call, 1, SCMP_A0(SCMP_CMP_GE, FAMILY_LIMIT, 0ul)) != 0)
            ok = false;
    }
    // Netlink only to read the routing tables: the other protocols reach
    // audit, the kernel's uevents and other host-wide interfaces.
    if (::seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(socket), 2,
                           SCMP_A0(SCMP_CMP_MASKED_EQ, 0xFFFFFFFFul, AF_NETLINK),
                           SCMP_A2(SCMP_CMP_NE, NETLINK_ROUTE, 0ul)) != 0)
        ok = false;
    return ok;
}

using Built = FilterProgram;

Built build() {
    Built b;
    const SeccompOwner owner(::seccomp_init(SCMP_ACT_ALLOW));
    if (!owner) return b;
    scmp_filter_ctx ctx = owner.get();
    bool ok = true;
    const auto deny = SCMP_ACT_ERRNO(EPERM);
    for (const char* name : REFUSED) {
        const int nr = ::seccomp_syscall_resolve_name(name);
        if (nr == __NR_SCMP_ERROR || nr < 0) continue;  // not a call of this architecture
        if (::seccomp_rule_add(ctx, deny, nr, 0) != 0) ok = false;
    }
    for (unsigned long flag : NAMESPACE_FLAGS)
        if (::seccomp_rule_add(ctx, deny, SCMP_SYS(clone), 1, SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag)) != 0)
            ok = false;
    if (::seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) != 0) ok = false;
    if (!refuse_socket_families(ctx)) ok = false;
    // Typing into the terminal of whoever holds it.
    for (unsigned long request : {static_cast<unsigned long>(TIOCSTI), static_cast<unsigned long>(TIOCLINUX)})
        if (::seccomp_rule_add(ctx, deny, SCMP_SYS(ioctl), 1,
                               SCMP_A1(SCMP_CMP_MASKED_EQ, 0xFFFFFFFFul, request)) != 0)
            ok = false;
    if (ok) export_filter_program(ctx, b);
    return b;
}

}  // namespace

void export_filter_program(scmp_filter_ctx ctx, FilterProgram& out) {
    out.ok = false;
    Fd memory(::memfd_create("filter", MFD_CLOEXEC));
    if (!memory || ::seccomp_export_bpf(ctx, memory.get()) != 0) return;
    const off_t size = ::lseek(memory.get(), 0, SEEK_END);
    if (size <= 0 || size % static_cast<off_t>(sizeof(sock_filter)) != 0) return;
    out.code.resize(static_cast<std::size_t>(size) / sizeof(sock_filter));
    if (::pread(memory.get(), out.code.data(), static_cast<std::size_t>(size), 0) != size) return;
    out.program.len = static_cast<unsigned short>(out.code.size());
    out.program.filter = out.code.data();
    out.ok = true;
}

const sock_fprog* sandbox_syscall_filter() {
    static const Built built = build();
    return built.ok ? &built.program : nullptr;
}

}  // namespace orvik::platform::sandbox
