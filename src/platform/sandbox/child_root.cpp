// The child's view of the file system: the folders its ruleset names, the
// masked folders and its own /proc.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <orvik/common/path_text.h>

#include "child_plan.h"
#include "orvik/platform/sandbox/access_control.h"

namespace orvik::platform::sandbox::launch {
namespace {

using orvik::path_text::is_below;

// System folders a program needs to run at all: read and execute, no listing
// of anything else.
constexpr const char* SYSTEM_FOLDERS[] = {"/usr", "/lib",  "/lib64", "/lib32", "/libx32",
                                          "/bin", "/sbin", "/etc",   "/opt"};
// Where pathname sockets and shared memory of other programs live: an empty
// tmpfs hides them unless a granted folder lies there.
constexpr const char* MASKED_FOLDERS[] = {"/tmp", "/var/tmp", "/run", "/var/run", "/dev/shm"};

struct Rule {
    std::string path;
    std::uint64_t rights;
    bool required;
};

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

}  // namespace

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

}  // namespace orvik::platform::sandbox::launch
