#include "orvik/platform/sandbox/job.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <orvik/common/cmdline.h>
#include <orvik/common/path_text.h>
#include <orvik/common/utf.h>
#include <orvik/common/wipe.h>

#include "orvik/platform/child_setup.h"
#include "orvik/platform/sandbox/access_control.h"
#include "orvik/platform/sandbox/identity.h"
#include "orvik/platform/sandbox/syscall_filter.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace orvik::platform::sandbox {

// ---- Landlock, from the kernel's interface (Debian's header is older) ----------
namespace {

constexpr std::uint64_t LL_EXECUTE = 1ull << 0;
constexpr std::uint64_t LL_WRITE_FILE = 1ull << 1;
constexpr std::uint64_t LL_READ_FILE = 1ull << 2;
constexpr std::uint64_t LL_READ_DIR = 1ull << 3;
constexpr std::uint64_t LL_REMOVE_DIR = 1ull << 4;
constexpr std::uint64_t LL_REMOVE_FILE = 1ull << 5;
constexpr std::uint64_t LL_MAKE_CHAR = 1ull << 6;
constexpr std::uint64_t LL_MAKE_DIR = 1ull << 7;
constexpr std::uint64_t LL_MAKE_REG = 1ull << 8;
constexpr std::uint64_t LL_MAKE_SOCK = 1ull << 9;
constexpr std::uint64_t LL_MAKE_FIFO = 1ull << 10;
constexpr std::uint64_t LL_MAKE_BLOCK = 1ull << 11;
constexpr std::uint64_t LL_MAKE_SYM = 1ull << 12;
constexpr std::uint64_t LL_REFER = 1ull << 13;               // ABI 2
constexpr std::uint64_t LL_TRUNCATE = 1ull << 14;            // ABI 3
constexpr std::uint64_t LL_IOCTL_DEV = 1ull << 15;           // ABI 5
constexpr std::uint64_t LL_SCOPE_ABSTRACT_UNIX = 1ull << 0;  // ABI 6
constexpr std::uint64_t LL_SCOPE_SIGNAL = 1ull << 1;         // ABI 6
constexpr std::uint32_t LL_CREATE_RULESET_VERSION = 1u << 0;
constexpr int LL_RULE_PATH_BENEATH = 1;

struct LlRulesetAttr {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net;
    std::uint64_t scoped;
};
struct __attribute__((packed)) LlPathBeneath {
    std::uint64_t allowed_access;
    std::int32_t parent_fd;
};

#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#define SYS_landlock_add_rule 445
#define SYS_landlock_restrict_self 446
#endif

constexpr std::uint64_t FILE_RIGHTS = LL_EXECUTE | LL_WRITE_FILE | LL_READ_FILE | LL_TRUNCATE | LL_IOCTL_DEV;
constexpr std::uint64_t READ_RIGHTS = LL_EXECUTE | LL_READ_FILE | LL_READ_DIR;
constexpr std::uint64_t WRITE_RIGHTS = READ_RIGHTS | LL_WRITE_FILE | LL_REMOVE_DIR | LL_REMOVE_FILE |
                                       LL_MAKE_DIR | LL_MAKE_REG | LL_MAKE_SOCK | LL_MAKE_FIFO | LL_MAKE_SYM |
                                       LL_REFER | LL_TRUNCATE;

std::uint64_t handled_fs(int abi) {
    std::uint64_t r = LL_EXECUTE | LL_WRITE_FILE | LL_READ_FILE | LL_READ_DIR | LL_REMOVE_DIR |
                      LL_REMOVE_FILE | LL_MAKE_CHAR | LL_MAKE_DIR | LL_MAKE_REG | LL_MAKE_SOCK |
                      LL_MAKE_FIFO | LL_MAKE_BLOCK | LL_MAKE_SYM;
    if (abi >= 2) r |= LL_REFER;
    if (abi >= 3) r |= LL_TRUNCATE;
    if (abi >= 5) r |= LL_IOCTL_DEV;
    return r;
}

// System folders a program needs to run at all: read and execute, no listing
// of anything else.
constexpr const char* SYSTEM_FOLDERS[] = {"/usr", "/lib",  "/lib64", "/lib32", "/libx32",
                                          "/bin", "/sbin", "/etc",   "/opt"};
// Where pathname sockets and shared memory of other programs live: an empty
// tmpfs hides them unless a granted folder lies there.
constexpr const char* MASKED_FOLDERS[] = {"/tmp", "/var/tmp", "/run", "/var/run", "/dev/shm"};

// ---- the channel between the broker and a suspended child -----------------
enum : std::uint32_t { MSG_ASSIGN = 1, MSG_RESUME = 2, MSG_MAPPED = 3 };
enum : std::uint32_t { REPLY_READY = 1, REPLY_ACK = 2, REPLY_FAILED = 3, REPLY_EXEC_FAILED = 4 };
struct Message {
    std::uint32_t type;
    std::uint32_t processes;
    std::uint64_t memory;
};
struct Reply {
    std::uint32_t type;
    std::int32_t stage;
    std::int32_t error;
};

bool send_all(int fd, const void* p, std::size_t n) {
    while (true) {
        const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r == static_cast<ssize_t>(n)) return true;
        if (r < 0 && errno == EINTR) continue;
        return false;
    }
}
// 1: a reply; 0: the other side closed; -1: error.
int recv_reply(int fd, Reply& r) {
    while (true) {
        const ssize_t n = ::recv(fd, &r, sizeof r, 0);
        if (n == static_cast<ssize_t>(sizeof r)) return 1;
        if (n == 0) return 0;
        if (n < 0 && errno == EINTR) continue;
        return -1;
    }
}

}  // namespace

int landlock_abi() {
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LL_CREATE_RULESET_VERSION);
    return abi < 0 ? 0 : static_cast<int>(abi);
}

// ---- processes ----------------------------------------------------------------------
struct ProcessState {
    int pid = -1;
    Fd pidfd;
    bool reaped = false;
    int code = 0;                             // si_code of the reaped process
    int status = 0;                           // si_status
    std::optional<std::uint32_t> ended_with;  // the code a job or terminate gave it

    bool reap(bool block) {
        if (reaped) return true;
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        while (true) {
            const int r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info,
                                   WEXITED | (block ? 0 : WNOHANG));
            if (r == 0) break;
            if (errno == EINTR) continue;
            return false;
        }
        if (info.si_pid == 0) return false;
        reaped = true;
        code = info.si_code;
        status = info.si_status;
        return true;
    }
    bool kill(std::optional<std::uint32_t> with) {
        if (reaped) return true;
        if (with && !ended_with) ended_with = with;
        if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) == 0) return true;
        return errno == ESRCH;
    }
};

int ProcessHandle::pid() const noexcept { return state_ ? state_->pid : -1; }

WaitResult ProcessHandle::wait(std::optional<std::chrono::milliseconds> timeout) const {
    if (!state_ || !state_->pidfd) return WaitResult::Failed;
    if (state_->reaped) return WaitResult::Object0;
    const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
    while (true) {
        int ms = -1;
        if (timeout) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            ms = left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), INT_MAX));
        }
        pollfd p{state_->pidfd.get(), POLLIN, 0};
        const int r = ::poll(&p, 1, ms);
        if (r > 0) return WaitResult::Object0;
        if (r == 0) return WaitResult::Timeout;
        if (errno != EINTR) return WaitResult::Failed;
    }
}

std::optional<std::uint32_t> ProcessHandle::exit_code() const {
    if (!state_ || !state_->pidfd) return std::nullopt;
    if (!state_->reaped && !state_->reap(false)) {
        pollfd p{state_->pidfd.get(), POLLIN, 0};
        if (::poll(&p, 1, 0) == 0) return STILL_ACTIVE;
        if (!state_->reap(true)) return std::nullopt;
    }
    if (state_->code == CLD_EXITED) return static_cast<std::uint32_t>(state_->status);
    if (state_->ended_with) return *state_->ended_with;
    return 128u + static_cast<std::uint32_t>(state_->status);
}

bool ProcessHandle::terminate(std::uint32_t exit_code) const { return state_ && state_->kill(exit_code); }

void ProcessHandle::close() noexcept {
    if (state_ && !state_->reaped) state_->reap(false);
    state_.reset();
}

ResumeResult ThreadHandle::resume() {
    if (!channel_) return ResumeResult::Failed;
    const Message m{MSG_RESUME, 0, 0};
    if (!send_all(channel_.get(), &m, sizeof m)) return ResumeResult::Failed;
    // The channel closes when the program image replaces the child.
    Reply r{};
    const int got = recv_reply(channel_.get(), r);
    if (got == 0) return ResumeResult::Resumed;
    if (got == 1 && r.type == REPLY_EXEC_FAILED) return ResumeResult::ExecFailed;
    return ResumeResult::Failed;
}

// ---- jobs ------------------------------------------------------------------------------
std::optional<JobObject> JobObject::create() {
    JobObject job;
    job.open_ = true;
    return job;
}

JobObject& JobObject::operator=(JobObject&& o) noexcept {
    if (this != &o) {
        close();
        open_ = std::exchange(o.open_, false);
        limits_set_ = o.limits_set_;
        limits_ = o.limits_;
        processes_ = std::move(o.processes_);
        o.processes_.clear();
    }
    return *this;
}

bool JobObject::set_limits(const JobLimits& limits) {
    if (!open_ || limits.process_memory == 0 || limits.active_processes == 0) return false;
    if (limits.process_memory >= static_cast<std::uint64_t>(RLIM_INFINITY)) return false;
    limits_ = limits;
    limits_set_ = true;
    return true;
}

bool JobObject::assign(const ProcessHandle& process, const ThreadHandle& thread) {
    if (!open_ || !process.valid() || !thread.valid()) return false;
    const Message m{MSG_ASSIGN, limits_set_ ? limits_.active_processes : 0,
                    limits_set_ ? limits_.process_memory : 0};
    if (!send_all(thread.channel(), &m, sizeof m)) return false;
    Reply r{};
    if (recv_reply(thread.channel(), r) != 1 || r.type != REPLY_ACK) return false;
    processes_.push_back(process.state());
    return true;
}

bool JobObject::terminate(std::uint32_t exit_code) {
    if (!open_) return false;
    bool ok = true;
    for (auto& p : processes_) ok = p->kill(exit_code) && ok;
    return ok;
}

void JobObject::close() noexcept {
    if (!open_) return;
    for (auto& p : processes_) p->kill(std::nullopt);
    // The first process of the namespace ends only after every other one has:
    // once it has, nothing of the job can still write into a root that is
    // about to be revoked. Bounded, for a process stuck in the kernel.
    for (auto& p : processes_) {
        if (p->reaped || !p->pidfd) continue;
        pollfd fd{p->pidfd.get(), POLLIN, 0};
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (::poll(&fd, 1, 100) == 0 && std::chrono::steady_clock::now() < end) {}
    }
    processes_.clear();
    open_ = false;
}

// ---- attribute list ---------------------------------------------------------------------
std::size_t ProcThreadAttributeList::required_size(std::uint32_t attribute_count) {
    return attribute_count == 0 ? 0 : 48 + 24 * static_cast<std::size_t>(attribute_count);
}

bool ProcThreadAttributeList::initialize(std::uint32_t attribute_count) {
    if (attribute_count == 0) return false;
    count_ = attribute_count;
    used_ = 0;
    initialized_ = true;
    return true;
}

bool ProcThreadAttributeList::update_security_capabilities(const AppContainerSid& sid) {
    if (!initialized_ || used_ >= count_ || !sid.valid()) return false;
    // Without Landlock nothing would keep the child to its folders, without
    // the filter nothing would keep it from the kernel's riskier calls.
    if (landlock_abi() < 1 || !sandbox_syscall_filter()) return false;
    sid_ = sid;
    ++used_;
    return true;
}

bool ProcThreadAttributeList::update_handle_list(const int* fds, std::size_t count) {
    if (!initialized_ || used_ >= count_ || count == 0) return false;
    for (std::size_t i = 0; i < count; ++i)
        if (fds[i] < 0 || ::fcntl(fds[i], F_GETFD) < 0) return false;
    handles_.assign(fds, fds + count);
    ++used_;
    return true;
}

// ---- the child ------------------------------------------------------------------------------
namespace {

struct Rule {
    std::string path;
    std::uint64_t rights;
    bool required;
};
// A rule's folder or file, opened by the broker: the child adds it to its
// ruleset before anything else, whatever its own ids could open.
struct OpenRule {
    Fd fd;
    std::uint64_t rights;
};
struct Rebind {
    std::string source;
    std::string target;
    std::vector<std::string> make;  // folders to make in the empty tmpfs, parents first
};
struct Mask {
    std::string folder;
    std::vector<Rebind> rebinds;
};

// Everything the child needs, prepared before the clone: the child itself
// allocates nothing.
struct Plan {
    std::string application;
    std::vector<std::string> args;
    std::vector<WipingChars> env;
    std::string cwd;
    int fds[3] = {-1, -1, -1};
    int channel = -1;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    int abi = 0;
    std::vector<OpenRule> rules;
    std::vector<Mask> masks;
    const sock_fprog* filter = nullptr;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

enum Stage : std::int32_t {
    STAGE_FDS = 1,
    STAGE_MOUNT_PRIVATE,
    STAGE_MASK,
    STAGE_PROC,
    STAGE_LANDLOCK_CREATE,
    STAGE_LANDLOCK_RULE,
    STAGE_LIMITS,
    STAGE_IDS,
    STAGE_DEATH_SIGNAL,
    STAGE_NO_NEW_PRIVS,
    STAGE_LANDLOCK_RESTRICT,
    STAGE_CWD,
    STAGE_MAPPED,
    STAGE_KEYRING,
    STAGE_FILTER,
};

constexpr int KEYCTL_JOIN_SESSION = 1;  // KEYCTL_JOIN_SESSION_KEYRING

[[noreturn]] void child_fail(int channel, std::int32_t stage) {
    const Reply r{REPLY_FAILED, stage, errno};
    send_all(channel, &r, sizeof r);
    ::_exit(126);
}

using orvik::path_text::is_below;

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

// Nothing mounted from here on reaches the broker's mount namespace.
void make_mounts_private(int channel) {
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        child_fail(channel, STAGE_MOUNT_PRIVATE);
}

// Each masked folder becomes an empty tmpfs; the granted folders below it are
// cloned first and moved back into it at their own places.
void mask_folders(const Plan& plan, int channel) {
    for (const Mask& m : plan.masks) {
        int trees[64];
        const std::size_t n = std::min<std::size_t>(m.rebinds.size(), 64);
        for (std::size_t i = 0; i < n; ++i) {
            trees[i] = static_cast<int>(::syscall(SYS_open_tree, AT_FDCWD, m.rebinds[i].source.c_str(),
                                                  OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE));
            if (trees[i] < 0) child_fail(channel, STAGE_MASK);
        }
        if (::mount("tmpfs", m.folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=1m") != 0)
            child_fail(channel, STAGE_MASK);
        for (std::size_t i = 0; i < n; ++i) {
            for (const std::string& dir : m.rebinds[i].make)
                if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) child_fail(channel, STAGE_MASK);
            if (::syscall(SYS_move_mount, trees[i], "", AT_FDCWD, m.rebinds[i].target.c_str(),
                          MOVE_MOUNT_F_EMPTY_PATH) != 0)
                child_fail(channel, STAGE_MASK);
            ::close(trees[i]);
        }
    }
}

// A /proc of the new PID namespace: the sandbox sees only itself. Its rule can
// name only this mount, so it is added only now.
void mount_own_proc(int channel, int ruleset, const LlRulesetAttr& attr) {
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        child_fail(channel, STAGE_PROC);
    const int fd = ::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) child_fail(channel, STAGE_LANDLOCK_RULE);
    LlPathBeneath pb{(LL_READ_FILE | LL_READ_DIR) & attr.handled_access_fs, fd};
    if (::syscall(SYS_landlock_add_rule, ruleset, LL_RULE_PATH_BENEATH, &pb, 0u) != 0)
        child_fail(channel, STAGE_LANDLOCK_RULE);
    ::close(fd);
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

// The job's limits, which the broker sends when it assigns the child.
bool apply_job_limits(const Message& m) {
    if (m.memory) {
        const rlimit as{static_cast<rlim_t>(m.memory), static_cast<rlim_t>(m.memory)};
        if (::setrlimit(RLIMIT_AS, &as) != 0) return false;
    }
    if (m.processes) {
        const rlimit np{static_cast<rlim_t>(m.processes), static_cast<rlim_t>(m.processes)};
        if (::setrlimit(RLIMIT_NPROC, &np) != 0) return false;
    }
    return true;
}

// Suspended: tells the broker it is ready, then takes its limits and, on the
// resume, becomes the program.
[[noreturn]] void serve_until_resumed(const Plan& plan, int channel) {
    const Reply ready{REPLY_READY, 0, 0};
    if (!send_all(channel, &ready, sizeof ready)) ::_exit(1);
    while (true) {
        Message m{};
        const ssize_t n = ::recv(channel, &m, sizeof m, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof m)) ::_exit(1);  // the broker let go of the child
        if (m.type == MSG_ASSIGN) {
            const bool ok = apply_job_limits(m);
            const Reply r{ok ? REPLY_ACK : REPLY_FAILED, STAGE_LIMITS, ok ? 0 : errno};
            if (!send_all(channel, &r, sizeof r)) ::_exit(1);
        } else if (m.type == MSG_RESUME) {
            ::execve(plan.application.c_str(), plan.argv.data(), plan.envp.data());
            const Reply r{REPLY_EXEC_FAILED, 0, errno};
            send_all(channel, &r, sizeof r);
            ::_exit(127);
        } else {
            ::_exit(1);
        }
    }
}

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
    mask_folders(plan, channel);
    mount_own_proc(channel, ruleset, attr);
    bring_up_loopback();
    forbid_core_dumps(channel);
    become_profile(plan, channel);
    join_empty_keyring(channel);
    die_with_broker(channel);
    forbid_new_privileges(channel);
    enter_ruleset(channel, ruleset);
    install_syscall_filter(plan, channel);
    enter_working_directory(plan, channel);
    serve_until_resumed(plan, channel);
}

std::optional<std::string> narrow(std::u16string_view s) {
    while (!s.empty() && s.back() == u'\0') s.remove_suffix(1);
    if (s.find(u'\0') != std::u16string_view::npos) return std::nullopt;
    return orvik::utf::from_utf16_strict(s);
}

std::string normalized(const std::string& path) {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf)) return std::string(buf);
    return path;
}

void plan_masks(Plan& plan, const std::vector<std::string>& keep) {
    for (const char* folder : MASKED_FOLDERS) {
        struct stat st;
        if (::lstat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        const std::string m = folder;
        bool covered = false;
        for (const auto& k : keep)
            if (k == m || is_below(m, k)) covered = true;
        if (covered) continue;  // a granted folder holds it whole
        Mask mask{m, {}};
        for (const auto& k : keep) {
            if (!is_below(k, m)) continue;
            bool nested = false;
            for (const auto& other : keep)
                if (other != k && is_below(k, other)) nested = true;
            if (nested) continue;
            if (std::any_of(mask.rebinds.begin(), mask.rebinds.end(),
                            [&](const Rebind& r) { return r.source == k; }))
                continue;
            Rebind r{k, k, {}};
            for (std::size_t pos = m.size() + 1; pos <= k.size(); ++pos)
                if (pos == k.size() || k[pos] == '/') r.make.push_back(k.substr(0, pos));
            mask.rebinds.push_back(std::move(r));
        }
        plan.masks.push_back(std::move(mask));
    }
}

// ---- the broker's side of the set-up: the plan, the clone, the id map ---------------

// The program, its arguments and its working folder, from the wide texts.
bool plan_command(Plan& plan, std::u16string_view application, std::u16string_view command_line,
                  std::u16string_view current_directory) {
    auto app = narrow(application);
    auto line = narrow(command_line);
    auto cwd = narrow(current_directory);
    if (!app || !line || !cwd || app->empty()) return false;
    plan.application = std::move(*app);
    plan.args = orvik::cmdline::split_command_line(*line);
    if (plan.args.empty()) return false;
    plan.cwd = std::move(*cwd);
    return true;
}

// The block: NAME=value units each ended by a NUL, then one more NUL. Every
// copy on the way is wiped.
bool plan_environment(Plan& plan, std::u16string_view environment_block) {
    std::size_t i = 0;
    while (i < environment_block.size() && environment_block[i] != u'\0') {
        const std::size_t end = environment_block.find(u'\0', i);
        if (end == std::u16string_view::npos) return false;
        std::u16string unit(environment_block.substr(i, end - i));
        auto text = orvik::utf::from_utf16_strict(unit);
        orvik::wipe_string(unit);
        if (!text) return false;
        WipingChars entry(text->begin(), text->end());
        entry.push_back('\0');
        orvik::wipe_string(*text);
        plan.env.push_back(std::move(entry));
        i = end + 1;
    }
    return true;
}

// The folders the child may reach: the system's for reading, a few devices,
// the profile's granted roots and its own container folder, each opened here;
// then the masks that hide the rest of the masked folders.
Status plan_access(Plan& plan, const AppContainerSid& sid, const std::string& container) {
    std::vector<Rule> rules;
    for (const char* f : SYSTEM_FOLDERS) rules.push_back(Rule{f, READ_RIGHTS, false});
    rules.push_back(Rule{"/dev/null", LL_READ_FILE | LL_WRITE_FILE | LL_TRUNCATE, false});
    for (const char* f : {"/dev/zero", "/dev/random", "/dev/urandom"})
        rules.push_back(Rule{f, LL_READ_FILE, false});
    std::vector<std::string> keep;
    for (const auto& root : granted_roots(sid.uid)) {
        const std::string n = normalized(root.path);
        rules.push_back(Rule{n, root.writable ? WRITE_RIGHTS : READ_RIGHTS, true});
        keep.push_back(n);
    }
    const std::string container_n = normalized(container);
    rules.push_back(Rule{container_n, WRITE_RIGHTS, true});
    keep.push_back(container_n);
    for (const Rule& rule : rules) {
        Fd fd(::open(rule.path.c_str(), O_PATH | O_CLOEXEC));
        struct stat st;
        if (!fd || ::fstat(fd.get(), &st) != 0) {
            if (rule.required) return last_error();
            continue;
        }
        std::uint64_t rights = rule.rights;
        if (!S_ISDIR(st.st_mode)) rights &= FILE_RIGHTS;
        plan.rules.push_back(OpenRule{std::move(fd), rights});
    }
    plan_masks(plan, keep);
    return {};
}

// What the child reads without allocating: its ids, its three ends and the
// argument and environment arrays.
void plan_process(Plan& plan, const AppContainerSid& sid, const int (&std_fds)[3]) {
    plan.uid = sid.uid;
    plan.gid = sid.gid;
    for (auto& a : plan.args) plan.argv.push_back(a.data());
    plan.argv.push_back(nullptr);
    for (auto& e : plan.env) plan.envp.push_back(e.data());
    plan.envp.push_back(nullptr);
    for (int k = 0; k < 3; ++k) plan.fds[k] = std_fds[k];
}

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

}  // namespace

Result<CreatedProcess> create_process_suspended(std::u16string_view application,
                                                std::u16string_view command_line,
                                                std::u16string_view environment_block,
                                                std::u16string_view current_directory,
                                                const StartupInfo& startup,
                                                const ProcThreadAttributeList& attributes) {
    if (!attributes.initialized() || !attributes.sid()) return SysError::Other;
    const AppContainerSid& sid = *attributes.sid();
    const int std_fds[3] = {startup.std_input, startup.std_output, startup.std_error};
    for (int fd : std_fds)
        if (std::find(attributes.handles().begin(), attributes.handles().end(), fd) ==
            attributes.handles().end())
            return SysError::Other;

    Plan plan;
    if (!plan_command(plan, application, command_line, current_directory)) return SysError::Other;
    if (!plan_environment(plan, environment_block)) return SysError::Other;
    const auto container = get_app_container_folder_path(sid.text);
    if (!container) return SysError::NotFound;
    plan.abi = landlock_abi();
    plan.filter = sandbox_syscall_filter();
    if (plan.abi < 1 || !plan.filter) return SysError::Other;
    ORVIK_RETURN_IF_ERROR(plan_access(plan, sid, *container));
    plan_process(plan, sid, std_fds);

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return last_error();
    Fd mine(pair[0]);
    Fd theirs(pair[1]);
    plan.channel = theirs.get();
    int pidfd = -1;
    const long pid = clone_into_namespaces(plan, pidfd);
    if (pid < 0) return last_error();
    theirs.reset();

    auto state = std::make_shared<ProcessState>();
    state->pid = static_cast<int>(pid);
    state->pidfd = Fd(pidfd);
    ORVIK_RETURN_IF_ERROR(release_into_setup(*state, mine.get(), sid));
    return CreatedProcess{ProcessHandle(std::move(state)), ThreadHandle(std::move(mine))};
}

}  // namespace orvik::platform::sandbox
