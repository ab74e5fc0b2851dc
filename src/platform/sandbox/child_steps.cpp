// The child's set-up between the clone and the program, and its wait for
// the broker's limits and resume.
#include <fcntl.h>
#include <grp.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "child_channel.h"
#include "child_plan.h"
#include "job_init.h"
#include "job_limits.h"
#include "orvik/platform/child_setup.h"

namespace orvik::platform::sandbox::launch {

constexpr int KEYCTL_JOIN_SESSION = 1;  // KEYCTL_JOIN_SESSION_KEYRING

[[noreturn]] void child_fail(int channel, std::int32_t stage) {
    const Reply r{REPLY_FAILED, stage, errno};
    send_all(channel, &r, sizeof r);
    ::_exit(126);
}

namespace {

// ---- the child's set-up, one step per namespace or privilege operation ---------------
// Each runs in the child between the clone and the program, allocates nothing,
// and ends the child through child_fail with its stage when it fails.

// The Landlock ruleset, from the descriptors the broker opened, before the
// child's own ids could matter.
int create_ruleset(const Plan& plan, int channel, LlRulesetAttr& attr) {
    attr = LlRulesetAttr{handled_fs(plan.abi), 0,
                         plan.abi >= 6 ? (LL_SCOPE_ABSTRACT_UNIX | LL_SCOPE_SIGNAL) : 0};
    const std::size_t attr_size = plan.abi >= 6 ? 24 : (plan.abi >= 4 ? 16 : 8);
    const int ruleset = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, attr_size, 0u));
    if (ruleset < 0) child_fail(channel, STAGE_LANDLOCK_CREATE);
    for (const OpenRule& rule : plan.rules) {
        LlPathBeneath pb{rule.rights & attr.handled_access_fs, rule.fd.get()};
        if (::syscall(SYS_landlock_add_rule, ruleset, LL_RULE_PATH_BENEATH, &pb, 0u) != 0)
            child_fail(channel, STAGE_LANDLOCK_RULE);
    }
    return ruleset;
}

constexpr int CHILD_CHANNEL_FD = 3;
constexpr int CHILD_RULESET_FD = 4;

// The three pipe ends become 0, 1 and 2, the channel 3 and the ruleset 4;
// everything else is closed.
void arrange_descriptors(const Plan& plan, int channel, int ruleset) {
    const int keep[5] = {plan.fds[0], plan.fds[1], plan.fds[2], channel, ruleset};
    if (!child::place_descriptors(keep, 5)) child_fail(channel, STAGE_FDS);
    ::fcntl(CHILD_CHANNEL_FD, F_SETFD, FD_CLOEXEC);
    ::fcntl(CHILD_RULESET_FD, F_SETFD, FD_CLOEXEC);
    child::close_from(5);
}

// The loopback of the namespace's own network, nothing else; a failure
// leaves it down, which only the child's own local sockets notice.
void bring_up_loopback() {
    if (int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); s >= 0) {
        ifreq ifr;
        std::memset(&ifr, 0, sizeof ifr);
        std::memcpy(ifr.ifr_name, "lo", 3);
        if (::ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
            ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
            ::ioctl(s, SIOCSIFFLAGS, &ifr);
        }
        ::close(s);
    }
}

// A crash of the child leaves no core file of its memory behind.
void forbid_core_dumps(int channel) {
    const rlimit no_core{0, 0};
    if (::setrlimit(RLIMIT_CORE, &no_core) != 0) child_fail(channel, STAGE_LIMITS);
}

// The profile's ids, with no supplementary group left over from the broker.
void become_profile(const Plan& plan, int channel) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(plan.gid, plan.gid, plan.gid) != 0 ||
        ::setresuid(plan.uid, plan.uid, plan.uid) != 0)
        child_fail(channel, STAGE_IDS);
}

// A session of its own, without the broker's controlling terminal: its /dev/tty
// opens nothing, and no signal of that terminal reaches it.
void leave_the_terminal(int channel) {
    if (::setsid() < 0) child_fail(channel, STAGE_IDS);
}

// A session keyring of its own, empty, instead of the broker's.
void join_empty_keyring(int channel) {
    if (::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION, nullptr) < 0 && errno != ENOSYS)
        child_fail(channel, STAGE_KEYRING);
}

// After the id change, which clears it. The broker's death closes the channel
// too, which ends a child that has not started its program yet.
void die_with_broker(int channel) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(channel, STAGE_DEATH_SIGNAL);
}

// No set-id program or file capability gives the child back what it gave up.
void forbid_new_privileges(int channel) {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) child_fail(channel, STAGE_NO_NEW_PRIVS);
}

// From here on the child reaches only the folders of its rules.
void enter_ruleset(int channel, int ruleset) {
    if (::syscall(SYS_landlock_restrict_self, ruleset, 0u) != 0) child_fail(channel, STAGE_LANDLOCK_RESTRICT);
    ::close(ruleset);
}

void install_syscall_filter(const Plan& plan, int channel) {
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0u, plan.filter) != 0)
        child_fail(channel, STAGE_FILTER);
}

// The working folder, entered as the confined child.
void enter_working_directory(const Plan& plan, int channel) {
    if (::chdir(plan.cwd.c_str()) != 0) child_fail(channel, STAGE_CWD);
}

// The command, forked by the job's init: its program, or the report of why
// it has none.
void exec_command(void* context, int setup_error) {
    const Plan& plan = *static_cast<const Plan*>(context);
    if (setup_error != 0) {
        errno = setup_error;
        child_fail(CHILD_CHANNEL_FD, STAGE_FILTER);
    }
    ::execve(plan.application.c_str(), plan.argv.data(), plan.envp.data());
    const Reply r{REPLY_EXEC_FAILED, 0, errno};
    send_all(CHILD_CHANNEL_FD, &r, sizeof r);
    ::_exit(127);
}

// Suspended: tells the broker it is ready, then takes its limits and, on the
// resume, becomes the program.
[[noreturn]] void serve_until_resumed(const Plan& plan, int channel) {
    const Reply ready{REPLY_READY, 0, 0};
    if (!send_all(channel, &ready, sizeof ready)) ::_exit(1);
    // A sanitizer's runtime sets up its signal state at the first call that
    // may block, with memory of its own: made here, before the job's limits
    // hold the init too.
    ::poll(nullptr, 0, 0);
    std::uint32_t processes = 0;
    while (true) {
        Message m{};
        const ssize_t n = ::recv(channel, &m, sizeof m, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof m)) ::_exit(1);  // the broker let go of the child
        if (m.type == MSG_ASSIGN) {
            const bool ok = apply_job_limits(m.memory);
            processes = m.processes;
            const Reply r{ok ? REPLY_ACK : REPLY_FAILED, STAGE_LIMITS, ok ? 0 : errno};
            if (!send_all(channel, &r, sizeof r)) ::_exit(1);
        } else if (m.type == MSG_RESUME) {
            JobInit init;
            init.process_limit = processes;
            init.creation_filter = plan.creation_filter;
            init.channel = channel;
            init.command = exec_command;
            init.context = const_cast<Plan*>(&plan);
            run_job_init(init);
        } else {
            ::_exit(1);
        }
    }
}

}  // namespace

[[noreturn]] void child_main(Plan& plan) {
    // The program starts with every default and nothing blocked.
    child::reset_signals();
    LlRulesetAttr attr{};
    const int ruleset_fd = create_ruleset(plan, plan.channel, attr);
    arrange_descriptors(plan, plan.channel, ruleset_fd);
    const int channel = CHILD_CHANNEL_FD;
    const int ruleset = CHILD_RULESET_FD;
    await_id_map(channel);
    make_mounts_private(channel);
    build_root(plan, channel, ruleset, attr);
    bring_up_loopback();
    forbid_core_dumps(channel);
    become_profile(plan, channel);
    leave_the_terminal(channel);
    join_empty_keyring(channel);
    die_with_broker(channel);
    forbid_new_privileges(channel);
    enter_ruleset(channel, ruleset);
    install_syscall_filter(plan, channel);
    enter_working_directory(plan, channel);
    serve_until_resumed(plan, channel);
}

}  // namespace orvik::platform::sandbox::launch
