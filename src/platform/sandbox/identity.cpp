#include "orvik/platform/sandbox/identity.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "orvik/platform/sandbox/fd.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

extern char** environ;

namespace orvik::platform::sandbox {

namespace {

// Ids for root's profiles: a range that no account uses.
constexpr std::uint32_t ROOT_ID_BASE = 0x70000000u;
constexpr std::uint32_t ROOT_ID_RANGE = 0x08000000u;

constexpr const char* NEWUIDMAP[] = {"/usr/bin/newuidmap", "/bin/newuidmap", "/usr/sbin/newuidmap"};
constexpr const char* NEWGIDMAP[] = {"/usr/bin/newgidmap", "/bin/newgidmap", "/usr/sbin/newgidmap"};

struct Caller {
    uid_t uid = 0;
    gid_t gid = 0;      // the primary group of the account: the one newgidmap lets it map
    std::string name;
};

Caller caller() {
    Caller c;
    c.uid = ::geteuid();
    c.gid = ::getegid();
    std::vector<char> buf(16384);
    passwd pw;
    passwd* found = nullptr;
    if (::getpwuid_r(c.uid, &pw, buf.data(), buf.size(), &found) == 0 && found) {
        c.name = found->pw_name;
        if (c.uid != 0) c.gid = found->pw_gid;
    }
    return c;
}

const Caller& the_caller() {
    static std::mutex m;
    static Caller c;
    static bool known = false;
    std::lock_guard<std::mutex> lock(m);
    if (!known || c.uid != ::geteuid()) {
        c = caller();
        known = true;
    }
    return c;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> subordinate_range(const char* file, const Caller& c) {
    std::ifstream in(file);
    std::string line;
    const std::string uid_text = std::to_string(c.uid);
    while (std::getline(in, line)) {
        const auto a = line.find(':');
        const auto b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string who = line.substr(0, a);
        if (who != uid_text && (c.name.empty() || who != c.name)) continue;
        try {
            std::size_t used = 0;
            const unsigned long long first = std::stoull(line.substr(a + 1, b - a - 1), &used);
            const unsigned long long count = std::stoull(line.substr(b + 1));
            if (count == 0 || first == 0 || first > 0xFFFFFFFEull || count > 0xFFFFFFFFull - first) continue;
            return std::make_pair(static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(count));
        } catch (...) {
            continue;
        }
    }
    return std::nullopt;
}

const char* tool(const char* const (&candidates)[3]) {
    for (const char* p : candidates)
        if (::access(p, X_OK) == 0) return p;
    return nullptr;
}

// Starts newuidmap or newgidmap for pid with the triples, quietly: the
// broker's own streams carry its protocol.
pid_t start_map_tool(const char* path, pid_t pid, const std::vector<std::uint32_t>& triples) {
    std::vector<std::string> args{path, std::to_string(pid)};
    for (auto v : triples) args.push_back(std::to_string(v));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd ? O_WRONLY : O_RDONLY, 0);
    char* empty_env[] = {nullptr};
    pid_t child = -1;
    const int rc = ::posix_spawn(&child, path, &fa, nullptr, argv.data(), empty_env);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? child : -1;
}

bool finished_ok(pid_t child) {
    if (child < 0) return false;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool write_map(pid_t pid, const char* which, const std::string& text) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + which;
    Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    // The whole map in one write: the kernel takes a map only once.
    return fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Maps uids and gids of pid: each pair is inside -> outside, one id long.
bool map_ids(pid_t pid, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& uids,
             const std::vector<std::pair<std::uint32_t, std::uint32_t>>& gids) {
    if (::geteuid() == 0) {
        std::string u, g;
        for (auto [in, out] : uids) u += std::to_string(in) + " " + std::to_string(out) + " 1\n";
        for (auto [in, out] : gids) g += std::to_string(in) + " " + std::to_string(out) + " 1\n";
        return write_map(pid, "uid_map", u) && write_map(pid, "gid_map", g);
    }
    const char* nu = tool(NEWUIDMAP);
    const char* ng = tool(NEWGIDMAP);
    if (!nu || !ng) return false;
    std::vector<std::uint32_t> ut, gt;
    for (auto [in, out] : uids) ut.insert(ut.end(), {in, out, 1u});
    for (auto [in, out] : gids) gt.insert(gt.end(), {in, out, 1u});
    // Both at once: each is a setuid program start of its own.
    const pid_t a = start_map_tool(nu, pid, ut);
    const pid_t b = start_map_tool(ng, pid, gt);
    const bool ok_a = finished_ok(a);
    const bool ok_b = finished_ok(b);
    return ok_a && ok_b;
}

// ---- the hand-back helper ---------------------------------------------------------
struct ChownRequest {
    std::uint32_t uid;
    std::uint32_t gid;
};

[[noreturn]] void helper_main(int sock) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Keeps nothing of the broker's open: a copy of a pipe end would hold
    // it open for whoever waits for its end.
    if (sock != 3) {
        if (::dup2(sock, 3) < 0) ::_exit(1);
    }
    ::syscall(SYS_close_range, 0u, 2u, 0u);
    ::syscall(SYS_close_range, 4u, ~0u, 0u);
    while (true) {
        ChownRequest req{};
        iovec iov{&req, sizeof req};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(3, &msg, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof req)) ::_exit(0);
        int fd = -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        int result = EBADF;
        if (fd >= 0) {
            result = ::fchownat(fd, "", req.uid, req.gid, AT_EMPTY_PATH) == 0 ? 0 : errno;
            ::close(fd);
        }
        while (::send(3, &result, sizeof result, MSG_NOSIGNAL) < 0 && errno == EINTR) {
        }
    }
}

struct Helper {
    std::uint32_t file_uid = 0;
    std::uint32_t file_gid = 0;
    Fd pidfd;
    Fd sock;

    void stop() {
        sock.reset();   // it ends when its socket does
        if (pidfd) {
            siginfo_t info;
            while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info, WEXITED) != 0 &&
                   errno == EINTR) {
            }
            pidfd.reset();
        }
    }
};

std::mutex helper_mutex;
Helper helper;

bool start_helper(std::uint32_t file_uid, std::uint32_t file_gid) {
    helper.stop();
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
    Fd mine(pair[0]);
    Fd theirs(pair[1]);
    int pidfd = -1;
    clone_args args;
    std::memset(&args, 0, sizeof args);
    args.flags = CLONE_NEWUSER | CLONE_PIDFD;
    args.pidfd = reinterpret_cast<std::uint64_t>(&pidfd);
    args.exit_signal = SIGCHLD;
    const long pid = ::syscall(SYS_clone3, &args, sizeof args);
    if (pid == 0) helper_main(theirs.get());
    if (pid < 0) return false;
    theirs.reset();
    helper.pidfd = Fd(pidfd);
    helper.sock = std::move(mine);
    helper.file_uid = file_uid;
    helper.file_gid = file_gid;
    const Caller& c = the_caller();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> uids{{c.uid, c.uid}};
    if (file_uid != c.uid) uids.emplace_back(file_uid, file_uid);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> gids{{c.gid, c.gid}};
    if (file_gid != c.gid) gids.emplace_back(file_gid, file_gid);
    if (!map_ids(static_cast<pid_t>(pid), uids, gids)) {
        ::syscall(SYS_pidfd_send_signal, helper.pidfd.get(), SIGKILL, nullptr, 0);
        helper.stop();
        return false;
    }
    return true;
}

// -1 when the helper is gone, else the errno of its chown (0 on success).
int ask_helper(int fd, std::uint32_t uid, std::uint32_t gid) {
    ChownRequest req{uid, gid};
    iovec iov{&req, sizeof req};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    std::memset(control, 0, sizeof control);
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    while (::sendmsg(helper.sock.get(), &msg, MSG_NOSIGNAL) < 0)
        if (errno != EINTR) return -1;
    int result = 0;
    while (true) {
        const ssize_t n = ::recv(helper.sock.get(), &result, sizeof result, 0);
        if (n == static_cast<ssize_t>(sizeof result)) return result;
        if (n < 0 && errno == EINTR) continue;
        return -1;
    }
}

}  // namespace

std::optional<IdRange> profile_id_range() {
    // Once per identity: a process that changes its ids sees its new range.
    static std::mutex m;
    static std::optional<std::pair<uid_t, std::optional<IdRange>>> cached;
    std::lock_guard<std::mutex> lock(m);
    if (cached && cached->first == ::geteuid()) return cached->second;
    const std::optional<IdRange> range = []() -> std::optional<IdRange> {
        if (::geteuid() == 0) return IdRange{ROOT_ID_BASE, ROOT_ID_RANGE, ROOT_ID_BASE, ROOT_ID_RANGE};
        if (!tool(NEWUIDMAP) || !tool(NEWGIDMAP)) return std::nullopt;
        const Caller& c = the_caller();
        const auto u = subordinate_range("/etc/subuid", c);
        const auto g = subordinate_range("/etc/subgid", c);
        if (!u || !g) return std::nullopt;
        return IdRange{u->first, u->second, g->first, g->second};
    }();
    cached.emplace(::geteuid(), range);
    return range;
}

SysError map_sandbox_ids(pid_t pid, std::uint32_t uid, std::uint32_t gid) {
    const Caller& c = the_caller();
    if (uid == c.uid || gid == c.gid) return SysError::Other;
    return map_ids(pid, {{0u, c.uid}, {uid, uid}}, {{0u, c.gid}, {gid, gid}}) ? SysError::None : SysError::AccessDenied;
}

SysError give_back_ownership(int fd, std::uint32_t uid, std::uint32_t gid) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return last_error();
    if (st.st_uid == uid && st.st_gid == gid) return SysError::None;
    if (::geteuid() == 0) return ::fchownat(fd, "", uid, gid, AT_EMPTY_PATH) == 0 ? SysError::None : last_error();

    const Caller& c = the_caller();
    if (uid != c.uid) return SysError::AccessDenied;   // only the caller's own files can be given to it
    if (st.st_uid != c.uid) {
        // The helper maps the caller's primary group and the file's: other
        // groups are given below, as the new owner.
        const std::uint32_t first_gid = gid == st.st_gid ? gid : c.gid;
        std::lock_guard<std::mutex> lock(helper_mutex);
        int r = -1;
        for (int attempt = 0; attempt < 2 && r < 0; ++attempt) {
            if (!helper.sock || helper.file_uid != st.st_uid || helper.file_gid != st.st_gid || attempt > 0)
                if (!start_helper(st.st_uid, st.st_gid)) return SysError::AccessDenied;
            r = ask_helper(fd, uid, first_gid);
        }
        if (r != 0) return map_errno(r);
        // A folder the sandbox closed to its owner could not be walked or
        // removed by an ordinary user: the new owner gets its full rights.
        if (S_ISDIR(st.st_mode) && (st.st_mode & 0700) != 0700) {
            const std::string self = "/proc/self/fd/" + std::to_string(fd);
            ::fchmodat(AT_FDCWD, self.c_str(), (st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID)) | 0700, 0);
        }
        if (first_gid == gid) return SysError::None;
    }
    // The owner may give its file to a group it belongs to; otherwise it keeps
    // the caller's primary group.
    ::fchownat(fd, "", static_cast<uid_t>(-1), gid, AT_EMPTY_PATH);
    return SysError::None;
}

}  // namespace orvik::platform::sandbox
