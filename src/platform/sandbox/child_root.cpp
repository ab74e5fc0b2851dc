// The child's view of the file system: a root of its own that holds only the
// system folders, the granted roots, the profile's folder and a /dev and /proc
// of its own; and the Landlock rules for what it may do there.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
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
#include "orvik/platform/sandbox/mount_table.h"
#include "owners.h"

namespace orvik::platform::sandbox::launch {
namespace {

using orvik::path_text::is_below;

// System folders a program needs to run at all: read and execute, no listing
// of anything else.
constexpr const char* SYSTEM_FOLDERS[] = {"/usr", "/lib",  "/lib64", "/lib32", "/libx32",
                                          "/bin", "/sbin", "/etc",   "/opt"};
// Folders programs expect to find; inside they are empty (no socket or shared
// memory of the host), unless a granted root lies there.
constexpr const char* EMPTY_FOLDERS[] = {"/tmp", "/var/tmp", "/run", "/var/run"};
// The harmless devices, each the host's own node.
struct Device {
    const char* path;
    std::uint64_t rights;
};
constexpr Device DEVICES[] = {
    {"/dev/null", LL_READ_FILE | LL_WRITE_FILE | LL_TRUNCATE},
    {"/dev/zero", LL_READ_FILE},
    {"/dev/full", LL_READ_FILE | LL_WRITE_FILE | LL_TRUNCATE},
    {"/dev/random", LL_READ_FILE},
    {"/dev/urandom", LL_READ_FILE},
    {"/dev/tty", LL_READ_FILE | LL_WRITE_FILE | LL_IOCTL_DEV},
};
constexpr const char* DEVICE_LINKS[][2] = {{"/dev/fd", "/proc/self/fd"},
                                           {"/dev/stdin", "/proc/self/fd/0"},
                                           {"/dev/stdout", "/proc/self/fd/1"},
                                           {"/dev/stderr", "/proc/self/fd/2"},
                                           {"/dev/ptmx", "pts/ptmx"}};

// Where the child mounts its new root before it becomes the root, and where
// the host's tree lies in it until it is let go.
constexpr const char* STAGING = "/tmp";
constexpr const char* HOST = "/.host";

constexpr std::uint64_t ROOT_ATTRS = MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;

struct Rule {
    std::string path;
    std::uint64_t rights;
    bool required;
};

struct Root {
    std::string path;
    bool writable;
};

std::string normalized(const std::string& path) {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf)) return std::string(buf);
    return path;
}

// The folders above a path, from the top: /a and /a/b for /a/b/c.
std::vector<std::string> parents_of(const std::string& path) {
    std::vector<std::string> out;
    for (std::size_t pos = 1; pos < path.size(); ++pos)
        if (path[pos] == '/') out.push_back(path.substr(0, pos));
    return out;
}

RootStep step(RootStep::Kind kind, std::string source, const std::string& target, std::uint64_t attrs = 0) {
    RootStep s;
    s.kind = kind;
    s.source = std::move(source);
    s.target = target;
    s.make = parents_of(target);
    s.attrs = attrs;
    return s;
}

// A host entry as it is: a link as the same link, a folder or file bound.
void plan_host_entry(Plan& plan, const std::string& path, std::uint64_t attrs, bool required) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISLNK(st.st_mode)) {
        char text[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), text, sizeof text - 1);
        if (n > 0)
            plan.root.push_back(step(RootStep::Link, std::string(text, static_cast<std::size_t>(n)), path));
        return;
    }
    RootStep s = step(RootStep::Bind, HOST + path, path, attrs);
    s.file = !S_ISDIR(st.st_mode);
    s.required = required;
    plan.root.push_back(std::move(s));
}

// The granted roots and the profile's folder, each bound once at its own
// place, parents before what lies inside them. A root that lies inside
// another one with at least its rights is already there; the root folder
// itself stands for each of its entries.
std::vector<Root> roots_to_bind(std::vector<Root> roots) {
    std::vector<Root> expanded;
    for (Root& r : roots) {
        if (r.path != "/") {
            expanded.push_back(std::move(r));
            continue;
        }
        const DirOwner d(::opendir("/"));
        while (dirent* e = d ? ::readdir(d.get()) : nullptr) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") expanded.push_back(Root{"/" + name, r.writable});
        }
    }
    std::sort(expanded.begin(), expanded.end(), [](const Root& a, const Root& b) { return a.path < b.path; });
    std::vector<Root> merged;
    for (Root& r : expanded) {
        if (!merged.empty() && merged.back().path == r.path) {
            merged.back().writable = merged.back().writable || r.writable;
        } else {
            merged.push_back(std::move(r));
        }
    }
    std::vector<Root> out;
    for (Root& r : merged) {
        const bool held = std::any_of(out.begin(), out.end(), [&](const Root& o) {
            return is_below(r.path, o.path) && (o.writable || !r.writable);
        });
        if (!held) out.push_back(std::move(r));
    }
    return out;
}

// Kernel interfaces mounted inside a granted root (a root that holds /sys)
// are covered by an empty, read-only file system; /proc and /dev are the
// child's own anyway.
void plan_pseudo_covers(Plan& plan, const std::vector<Root>& roots) {
    std::vector<std::string> covered;
    for (const MountEntry& m : read_mount_table()) {
        if (!is_pseudo_file_system(m.type)) continue;
        if (m.point == "/proc" || is_below(m.point, "/proc") || m.point == "/dev" ||
            is_below(m.point, "/dev"))
            continue;
        const bool inside = std::any_of(roots.begin(), roots.end(), [&](const Root& r) {
            return m.point == r.path || is_below(m.point, r.path);
        });
        const bool below_cover = std::any_of(covered.begin(), covered.end(), [&](const std::string& c) {
            return m.point == c || is_below(m.point, c);
        });
        if (!inside || below_cover) continue;
        covered.push_back(m.point);
        plan.root.push_back(
            step(RootStep::Tmpfs, {}, m.point, MOUNT_ATTR_RDONLY | ROOT_ATTRS | MOUNT_ATTR_NOEXEC));
    }
}

// Sockets and FIFOs inside the granted roots. One that is open to every id
// would be open to the sandbox too, whatever the grants say: each is covered
// by an empty file that no id may open or connect to. Kernel
// interfaces and the child's own /dev and /proc are not walked.
constexpr std::size_t COVER_LIMIT = 16384;

bool plan_object_covers(Plan& plan, const std::vector<Root>& roots) {
    std::vector<std::string> skip = {"/proc", "/dev"};
    for (const MountEntry& m : read_mount_table())
        if (is_pseudo_file_system(m.type)) skip.push_back(m.point);
    std::vector<std::string> stack;
    for (const Root& r : roots) {
        const bool inside_other =
            std::any_of(roots.begin(), roots.end(), [&](const Root& o) { return is_below(r.path, o.path); });
        if (!inside_other) stack.push_back(r.path);
    }
    std::size_t covers = 0;
    while (!stack.empty()) {
        const std::string dir = std::move(stack.back());
        stack.pop_back();
        if (std::find(skip.begin(), skip.end(), dir) != skip.end()) continue;
        open_how how{};
        how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_NO_SYMLINKS;
        const int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, dir.c_str(), &how, sizeof how));
        if (fd < 0) continue;
        const DirOwner d(::fdopendir(fd));
        if (!d) {
            ::close(fd);
            continue;
        }
        while (dirent* e = ::readdir(d.get())) {
            const std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            unsigned char type = e->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st;
                if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                type = S_ISDIR(st.st_mode)    ? DT_DIR
                       : S_ISSOCK(st.st_mode) ? DT_SOCK
                       : S_ISFIFO(st.st_mode) ? DT_FIFO
                                              : DT_REG;
            }
            std::string path = dir == "/" ? "/" : dir + "/";
            path += name;
            if (type == DT_DIR) {
                stack.push_back(std::move(path));
            } else if (type == DT_SOCK || type == DT_FIFO) {
                if (++covers > COVER_LIMIT) return false;
                RootStep c;
                c.kind = RootStep::Cover;
                c.target = std::move(path);
                plan.root.push_back(std::move(c));
            }
        }
    }
    return true;
}

void plan_devices(Plan& plan) {
    plan.root.push_back(step(RootStep::Tmpfs, {}, "/dev", ROOT_ATTRS | MOUNT_ATTR_NOEXEC));
    for (const Device& d : DEVICES) {
        struct stat st;
        if (::lstat(d.path, &st) != 0 || !S_ISCHR(st.st_mode)) continue;
        // The node's own mount: nodev would make it useless.
        RootStep s =
            step(RootStep::Bind, std::string(HOST) + d.path, d.path, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC);
        s.file = true;
        plan.root.push_back(std::move(s));
    }
    for (const auto& link : DEVICE_LINKS) plan.root.push_back(step(RootStep::Link, link[1], link[0]));
    plan.root.push_back(step(RootStep::Folder, {}, "/dev/shm"));
    plan.root.push_back(step(RootStep::Pts, {}, "/dev/pts"));
    plan.root.push_back(step(RootStep::Seal, {}, "/dev", MOUNT_ATTR_RDONLY));
}

bool plan_root(Plan& plan, const std::vector<Root>& granted, const std::string& container) {
    for (const char* f : SYSTEM_FOLDERS) plan_host_entry(plan, f, MOUNT_ATTR_RDONLY | ROOT_ATTRS, false);
    for (const char* f : EMPTY_FOLDERS) {
        struct stat st;
        if (::lstat(f, &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            plan_host_entry(plan, f, 0, false);
        } else if (S_ISDIR(st.st_mode)) {
            plan.root.push_back(step(RootStep::Folder, {}, f));
        }
    }
    const std::vector<Root> roots = roots_to_bind(granted);
    for (const Root& r : roots)
        plan_host_entry(plan, r.path, ROOT_ATTRS | (r.writable ? 0 : MOUNT_ATTR_RDONLY), true);
    plan_pseudo_covers(plan, roots);
    std::vector<Root> walked;
    for (const Root& r : roots)
        if (r.path != container) walked.push_back(r);
    if (!plan_object_covers(plan, walked)) return false;
    plan_devices(plan);
    plan.root.push_back(step(RootStep::Proc, {}, "/proc"));
    return true;
}

}  // namespace

// The folders the child may reach: the system's for reading, a few devices,
// the profile's granted roots and its own container folder, each opened here;
// then the child's root that holds them and nothing else.
Status plan_access(Plan& plan, const AppContainerSid& sid, const std::string& container) {
    std::vector<Rule> rules;
    for (const char* f : SYSTEM_FOLDERS) rules.push_back(Rule{f, READ_RIGHTS, false});
    for (const Device& d : DEVICES) rules.push_back(Rule{d.path, d.rights, false});
    std::vector<Root> granted;
    for (const auto& root : granted_roots(sid.uid)) {
        const std::string n = normalized(root.path);
        rules.push_back(Rule{n, root.writable ? WRITE_RIGHTS : READ_RIGHTS, true});
        granted.push_back(Root{n, root.writable});
    }
    const std::string container_n = normalized(container);
    rules.push_back(Rule{container_n, WRITE_RIGHTS, true});
    granted.push_back(Root{container_n, true});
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
    // More sockets and FIFOs than a namespace should hold mounts for.
    if (!plan_root(plan, granted, container_n)) return SysError::Other;
    return {};
}

// Nothing mounted from here on reaches the broker's mount namespace.
void make_mounts_private(int channel) {
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        child_fail(channel, STAGE_MOUNT_PRIVATE);
}

namespace {

int open_no_links(const char* path) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
}

bool set_attrs(int fd, const char* path, unsigned flags, std::uint64_t attrs) {
    mount_attr attr{};
    attr.attr_set = attrs;
    return ::syscall(SYS_mount_setattr, fd, path, flags, &attr, sizeof attr) == 0;
}

unsigned long mount_flags(std::uint64_t attrs) {
    unsigned long f = 0;
    if (attrs & MOUNT_ATTR_RDONLY) f |= MS_RDONLY;
    if (attrs & MOUNT_ATTR_NOSUID) f |= MS_NOSUID;
    if (attrs & MOUNT_ATTR_NODEV) f |= MS_NODEV;
    if (attrs & MOUNT_ATTR_NOEXEC) f |= MS_NOEXEC;
    return f;
}

void add_rule_at(int channel, int ruleset, const LlRulesetAttr& attr, const char* path,
                 std::uint64_t rights) {
    const int fd = ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) child_fail(channel, STAGE_LANDLOCK_RULE);
    LlPathBeneath pb{rights & attr.handled_access_fs, fd};
    if (::syscall(SYS_landlock_add_rule, ruleset, LL_RULE_PATH_BENEATH, &pb, 0u) != 0)
        child_fail(channel, STAGE_LANDLOCK_RULE);
    ::close(fd);
}

bool make_folder(const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

// The host's tree at the source, cloned with its mounts below it, and moved to
// the target; neither path is followed through a link.
bool bind(const RootStep& s) {
    const int source = open_no_links(s.source.c_str());
    if (source < 0) return !s.required;
    const int tree = static_cast<int>(::syscall(
        SYS_open_tree, source, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH | AT_RECURSIVE));
    ::close(source);
    if (tree < 0) return false;
    bool ok = set_attrs(tree, "", AT_EMPTY_PATH | AT_RECURSIVE, s.attrs);
    if (ok && s.file) {
        const int f = ::open(s.target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        ok = f >= 0 || errno == EEXIST;
        if (f >= 0) ::close(f);
    } else if (ok) {
        ok = make_folder(s.target);
    }
    const int target = ok ? open_no_links(s.target.c_str()) : -1;
    ok = target >= 0 && ::syscall(SYS_move_mount, tree, "", target, "",
                                  MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) == 0;
    if (target >= 0) ::close(target);
    ::close(tree);
    return ok;
}

constexpr const char* COVER = "/.cover";

// The empty file over a socket or FIFO that is still one.
bool cover(const RootStep& s) {
    const int target = open_no_links(s.target.c_str());
    if (target < 0) return true;  // gone, or now behind a link
    struct stat st;
    bool ok = ::fstat(target, &st) == 0;
    if (ok && (S_ISSOCK(st.st_mode) || S_ISFIFO(st.st_mode))) {
        const int tree =
            static_cast<int>(::syscall(SYS_open_tree, AT_FDCWD, COVER, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
        ok = tree >= 0 &&
             set_attrs(tree, "", AT_EMPTY_PATH, MOUNT_ATTR_RDONLY | ROOT_ATTRS | MOUNT_ATTR_NOEXEC) &&
             ::syscall(SYS_move_mount, tree, "", target, "",
                       MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) == 0;
        if (tree >= 0) ::close(tree);
    }
    ::close(target);
    return ok;
}

bool run_step(const RootStep& s, int channel, int ruleset, const LlRulesetAttr& attr) {
    for (const std::string& dir : s.make)
        if (!make_folder(dir)) return false;
    switch (s.kind) {
        case RootStep::Folder: return make_folder(s.target);
        case RootStep::Link: return ::symlink(s.source.c_str(), s.target.c_str()) == 0 || errno == EEXIST;
        case RootStep::Bind: return bind(s);
        case RootStep::Tmpfs:
            return make_folder(s.target) && ::mount("tmpfs", s.target.c_str(), "tmpfs", mount_flags(s.attrs),
                                                    "mode=0755,size=64k") == 0;
        case RootStep::Proc:
            if (!make_folder(s.target) ||
                ::mount("proc", s.target.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
                child_fail(channel, STAGE_PROC);
            add_rule_at(channel, ruleset, attr, s.target.c_str(), LL_READ_FILE | LL_READ_DIR);
            return true;
        case RootStep::Pts:
            if (!make_folder(s.target) || ::mount("devpts", s.target.c_str(), "devpts", MS_NOSUID | MS_NOEXEC,
                                                  "newinstance,ptmxmode=0666,mode=0620") != 0)
                child_fail(channel, STAGE_PROC);
            add_rule_at(channel, ruleset, attr, s.target.c_str(),
                        LL_READ_FILE | LL_WRITE_FILE | LL_READ_DIR | LL_IOCTL_DEV);
            return true;
        case RootStep::Seal: return set_attrs(AT_FDCWD, s.target.c_str(), 0, s.attrs);
        case RootStep::Cover: return cover(s);
    }
    return false;
}

}  // namespace

// An empty tmpfs becomes the root, with the host's tree below HOST; the plan's
// entries are made in it, the host's tree is let go, and the root itself is
// made read-only. Any other host path does not exist for the child.
void build_root(const Plan& plan, int channel, int ruleset, const LlRulesetAttr& attr) {
    if (::mount("tmpfs", STAGING, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=64k") != 0 ||
        ::chdir(STAGING) != 0 || ::mkdir(HOST + 1, 0700) != 0 ||
        ::syscall(SYS_pivot_root, ".", HOST + 1) != 0 || ::chdir("/") != 0)
        child_fail(channel, STAGE_MASK);
    const int empty = ::open(COVER, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0);
    if (empty < 0) child_fail(channel, STAGE_MASK);
    ::close(empty);
    for (const RootStep& s : plan.root)
        if (!run_step(s, channel, ruleset, attr)) child_fail(channel, STAGE_MASK);
    if (::umount2(HOST, MNT_DETACH) != 0 || ::rmdir(HOST) != 0 || ::unlink(COVER) != 0 ||
        !set_attrs(AT_FDCWD, "/", 0, MOUNT_ATTR_RDONLY | ROOT_ATTRS))
        child_fail(channel, STAGE_MASK);
}

}  // namespace orvik::platform::sandbox::launch
