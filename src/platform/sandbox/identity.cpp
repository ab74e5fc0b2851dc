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

#include "descriptor_passing.h"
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
    gid_t gid = 0;  // the primary group of the account: the one newgidmap lets it map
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
        } catch (...) { continue; }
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
    for (int fd = 0; fd < 3; ++fd)
        posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd ? O_WRONLY : O_RDONLY, 0);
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

// One line of a uid or gid map: inside, outside, count.
struct MapLine {
    std::uint32_t inside;
    std::uint32_t outside;
    std::uint32_t count;
};

bool map_ids(pid_t pid, const std::vector<MapLine>& uids, const std::vector<MapLine>& gids) {
    if (::geteuid() == 0) {
        auto text = [](const std::vector<MapLine>& lines) {
            std::string t;
            for (const auto& l : lines)
                t += std::to_string(l.inside) + " " + std::to_string(l.outside) + " " +
                     std::to_string(l.count) + "\n";
            return t;
        };
        return write_map(pid, "uid_map", text(uids)) && write_map(pid, "gid_map", text(gids));
    }
    const char* nu = tool(NEWUIDMAP);
    const char* ng = tool(NEWGIDMAP);
    if (!nu || !ng) return false;
    std::vector<std::uint32_t> ut, gt;
    for (const auto& l : uids) ut.insert(ut.end(), {l.inside, l.outside, l.count});
    for (const auto& l : gids) gt.insert(gt.end(), {l.inside, l.outside, l.count});
    // Both at once: each is a setuid program start of its own.
    const pid_t a = start_map_tool(nu, pid, ut);
    const pid_t b = start_map_tool(ng, pid, gt);
    const bool ok_a = finished_ok(a);
    const bool ok_b = finished_ok(b);
    return ok_a && ok_b;
}

bool overlaps(std::uint32_t id, std::uint32_t first, std::uint32_t count) {
    return id >= first && id - first < count;
}

// ---- the hand-back helper ---------------------------------------------------------
// One process per broker, in a user namespace that maps the caller's own ids
// and its whole subordinate ranges, each to itself: there it may change the
// owner of any file whose ids are mapped.
struct ChownRequest {
    std::uint32_t uid;
    std::uint32_t gid;
    std::uint32_t own_uid;  // the helper's own ids, to go back to
    std::uint32_t own_gid;
    std::uint32_t spare_gid;  // a mapped group the helper may act as a member of
};

int change_owner(int fd, const ChownRequest& req) {
    if (::fchownat(fd, "", req.uid, req.gid, AT_EMPTY_PATH) == 0) return 0;
    if (errno != EPERM) return errno;
    // A group that is not mapped (a set-group-id folder's) keeps even this
    // process from the file. Its owner may still give it to a group it is a
    // member of: act as the owner for that step, then change both.
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno;
    ::syscall(SYS_setfsgid, req.spare_gid);
    ::syscall(SYS_setfsuid, st.st_uid);
    const int step =
        ::fchownat(fd, "", static_cast<uid_t>(-1), req.spare_gid, AT_EMPTY_PATH) == 0 ? 0 : errno;
    ::syscall(SYS_setfsuid, req.own_uid);
    ::syscall(SYS_setfsgid, req.own_gid);
    if (step != 0) return step;
    return ::fchownat(fd, "", req.uid, req.gid, AT_EMPTY_PATH) == 0 ? 0 : errno;
}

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
        int fd = -1;
        if (receive_with_descriptor(3, &req, sizeof req, fd) != static_cast<ssize_t>(sizeof req)) ::_exit(0);
        int result = EBADF;
        if (fd >= 0) {
            result = change_owner(fd, req);
            ::close(fd);
        }
        while (::send(3, &result, sizeof result, MSG_NOSIGNAL) < 0 && errno == EINTR) {}
    }
}

struct Helper {
    Fd pidfd;
    Fd sock;

    void stop() {
        sock.reset();  // it ends when its socket does
        if (pidfd) {
            siginfo_t info;
            while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info, WEXITED) !=
                       0 &&
                   errno == EINTR) {}
            pidfd.reset();
        }
    }
};

std::mutex helper_mutex;
Helper helper;

bool start_helper(const IdRange& range) {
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
    const Caller& c = the_caller();
    std::vector<MapLine> uids{{range.uid_first, range.uid_first, range.uid_count}};
    if (!overlaps(c.uid, range.uid_first, range.uid_count)) uids.push_back({c.uid, c.uid, 1});
    std::vector<MapLine> gids{{range.gid_first, range.gid_first, range.gid_count}};
    if (!overlaps(c.gid, range.gid_first, range.gid_count)) gids.push_back({c.gid, c.gid, 1});
    if (!map_ids(static_cast<pid_t>(pid), uids, gids)) {
        ::syscall(SYS_pidfd_send_signal, helper.pidfd.get(), SIGKILL, nullptr, 0);
        helper.stop();
        return false;
    }
    return true;
}

// -1 when the helper is gone, else the errno of its change (0 on success).
int ask_helper(int fd, const ChownRequest& request) {
    if (!send_with_descriptor(helper.sock.get(), &request, sizeof request, fd)) return -1;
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

bool is_profile_id(std::uint32_t uid) {
    if (uid >= ROOT_ID_BASE && uid - ROOT_ID_BASE < ROOT_ID_RANGE) return true;
    // Read once: the ranges of accounts change only when accounts are made,
    // and a broker's run is short.
    static const std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges = [] {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
        std::ifstream in("/etc/subuid");
        std::string line;
        while (std::getline(in, line)) {
            const auto a = line.find(':');
            const auto b = a == std::string::npos ? a : line.find(':', a + 1);
            if (b == std::string::npos) continue;
            try {
                const unsigned long long first = std::stoull(line.substr(a + 1, b - a - 1));
                const unsigned long long count = std::stoull(line.substr(b + 1));
                if (count == 0 || first > 0xFFFFFFFFull || count > 0x100000000ull - first) continue;
                out.emplace_back(static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(count - 1));
            } catch (...) { continue; }
        }
        return out;
    }();
    for (const auto& [first, last_offset] : ranges)
        if (uid >= first && uid - first <= last_offset) return true;
    return false;
}

Status map_sandbox_ids(pid_t pid, std::uint32_t uid, std::uint32_t gid) {
    const Caller& c = the_caller();
    if (uid == c.uid || gid == c.gid) return SysError::Other;
    if (!map_ids(pid, {{0u, c.uid, 1u}, {uid, uid, 1u}}, {{0u, c.gid, 1u}, {gid, gid, 1u}}))
        return SysError::AccessDenied;
    return {};
}

Status give_back_ownership(int fd, std::uint32_t uid, std::uint32_t gid) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return last_error();
    if (st.st_uid == uid && st.st_gid == gid) return {};
    if (::geteuid() == 0) {
        if (::fchownat(fd, "", uid, gid, AT_EMPTY_PATH) != 0) return last_error();
        return {};
    }

    const Caller& c = the_caller();
    if (uid != c.uid) return SysError::AccessDenied;  // only the caller's own files can be given to it
    if (st.st_uid != c.uid) {
        const auto range = profile_id_range();
        if (!range) return SysError::AccessDenied;
        // The helper can give only mapped groups: others are given below, as
        // the new owner.
        const bool mapped = gid == c.gid || overlaps(gid, range->gid_first, range->gid_count);
        const std::uint32_t first_gid = mapped ? gid : c.gid;
        const ChownRequest req{uid, first_gid, c.uid, c.gid, range->gid_first};
        std::lock_guard<std::mutex> lock(helper_mutex);
        int r = -1;
        for (int attempt = 0; attempt < 2 && r < 0; ++attempt) {
            if ((!helper.sock || attempt > 0) && !start_helper(*range)) return SysError::AccessDenied;
            r = ask_helper(fd, req);
        }
        if (r != 0) return map_errno(r);
        // A folder the sandbox closed to its owner could not be walked or
        // removed by an ordinary user: the new owner gets its full rights.
        if (S_ISDIR(st.st_mode) && (st.st_mode & 0700) != 0700) {
            const std::string self = "/proc/self/fd/" + std::to_string(fd);
            ::fchmodat(AT_FDCWD, self.c_str(), (st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID)) | 0700,
                       0);
        }
        if (first_gid == gid) return {};
    }
    // The owner may give its file to a group it belongs to; otherwise it keeps
    // the caller's primary group.
    ::fchownat(fd, "", static_cast<uid_t>(-1), gid, AT_EMPTY_PATH);
    return {};
}

}  // namespace orvik::platform::sandbox
