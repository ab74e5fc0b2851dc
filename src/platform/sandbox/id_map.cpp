// The clone into the child's namespaces and the map of its ids, which the
// child waits for before it sets itself up.
#include <linux/sched.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "child_channel.h"
#include "child_plan.h"
#include "orvik/platform/sandbox/identity.h"
#include "process_state.h"

namespace orvik::platform::sandbox::launch {

// The child in new user, PID, network, mount, IPC, UTS and cgroup
// namespaces; it runs child_main and never returns here.
long clone_into_namespaces(Plan& plan, int& pidfd) {
    clone_args args;
    std::memset(&args, 0, sizeof args);
    args.flags = CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWUTS |
                 CLONE_NEWCGROUP | CLONE_PIDFD;
    args.pidfd = reinterpret_cast<std::uint64_t>(&pidfd);
    args.exit_signal = SIGCHLD;
    const long pid = ::syscall(SYS_clone3, &args, sizeof args);
    if (pid == 0) child_main(plan);
    return pid;
}

// Maps the child's ids, lets it go on, and waits for it to be set up and
// suspended; a child that does not get there is killed and reaped.
Status release_into_setup(ProcessState& state, int channel, const AppContainerSid& sid) {
    if (auto ids = map_sandbox_ids(static_cast<pid_t>(state.pid), sid.uid, sid.gid); !ids) {
        state.kill(std::nullopt);
        state.reap(true);
        return ids;
    }
    const Message mapped{MSG_MAPPED, 0, 0};
    Reply r{};
    const int got = send_all(channel, &mapped, sizeof mapped) ? recv_reply(channel, r) : -1;
    if (got != 1 || r.type != REPLY_READY) {
        state.kill(std::nullopt);
        state.reap(true);
        return got == 1 && r.error ? map_errno(r.error) : SysError::Other;
    }
    return {};
}

// The broker maps the ids of the new user namespace; until then the child
// can make nothing.
void await_id_map(int channel) {
    while (true) {
        Message m{};
        const ssize_t n = ::recv(channel, &m, sizeof m, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof m) || m.type != MSG_MAPPED) ::_exit(1);
        break;
    }
}

}  // namespace orvik::platform::sandbox::launch
