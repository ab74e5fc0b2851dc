/*
 * Walks a folder tree below a canonical root on Linux without following symbolic links, handing
 * each kept entry and each failure to a visitor that may stop the walk. Folders are read with
 * getdents64 into listings that hold their descriptor and an ignore context derived from their
 * parent's. judge_entry decides what is dropped or entered. walk_sequential keeps one frame per
 * folder and one path buffer; at a budget of open descriptors it closes a folder's descriptor and
 * later reopens it beneath the root.
 */
#include "walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace orvik::fs {

// An explicit nonzero count is used as given. An explicit zero means the hardware count capped at
// 12, or 1 when unknown. No value means the hardware count held to 2..8, or 4 when unknown: with
// 16 cores that gives 8, and zero gives 12.
std::size_t walker_thread_count(std::optional<std::uint64_t> threads) {
    const unsigned hw = std::thread::hardware_concurrency();
    if (threads) {
        if (*threads != 0) return static_cast<std::size_t>(std::min<std::uint64_t>(*threads, SIZE_MAX));
        if (hw == 0) return 1;
        return std::min<std::size_t>(hw, 12);
    }
    if (hw == 0) return 4;
    return std::clamp<std::size_t>(hw, 2, 8);
}

WalkerConfig build_walker(std::string canonical_root, std::uint64_t max_depth, bool include_ignored,
                          std::optional<std::uint64_t> threads) {
    WalkerConfig cfg;
    cfg.root = std::move(canonical_root);
    cfg.depth_limit = depth_limit_for(max_depth);
    cfg.include_ignored = include_ignored;
    cfg.threads = walker_thread_count(threads);
    return cfg;
}

bool walk_entry_filter(const WalkerConfig& cfg, bool is_root, std::string_view name,
                       EntryType type) noexcept {
    // The root is kept whatever it is. Below it, links are always dropped, and the GIT_DIR_NAME
    // entry is dropped unless ignored entries are wanted.
    if (is_root) return true;
    if (type == EntryType::Link) return false;
    if (cfg.include_ignored) return true;
    return name != GIT_DIR_NAME;
}

namespace {

// O_NOFOLLOW makes an open fail when the last name is a link, and O_DIRECTORY when it is not a
// folder.
constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

EntryType type_of_mode(mode_t m) {
    if (S_ISREG(m)) return EntryType::File;
    if (S_ISDIR(m)) return EntryType::Dir;
    if (S_ISLNK(m)) return EntryType::Link;
    return EntryType::Other;
}

struct linux_dirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

// Reads every entry of an open folder; false with errno in err on failure.
bool read_entries(int fd, std::vector<FolderEntry>& out, unsigned& flags, int& err) {
    alignas(linux_dirent64) char buf[32768];
    while (true) {
        // Reads as many records as fit in buf; zero means the folder is exhausted, and a call
        // interrupted by a signal is retried.
        const long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        if (n == 0) return true;
        for (long off = 0; off < n;) {
            auto* d = reinterpret_cast<linux_dirent64*>(buf + off);
            off += d->d_reclen;
            const char* nm = d->d_name;
            if (nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0))) continue;
            FolderEntry e;
            e.name.assign(nm);
            switch (d->d_type) {
                case DT_REG: e.type = EntryType::File; break;
                case DT_DIR: e.type = EntryType::Dir; break;
                case DT_LNK: e.type = EntryType::Link; break;
                // The file system gave no type, so the entry itself is checked without following a
                // link. A failure is kept in type_error and the listing goes on.
                case DT_UNKNOWN: {
                    struct stat st;
                    if (::fstatat(fd, nm, &st, AT_SYMLINK_NOFOLLOW) == 0)
                        e.type = type_of_mode(st.st_mode);
                    else
                        e.type_error = errno;
                    break;
                }
                default: e.type = EntryType::Other; break;
            }
            if (const unsigned f = ignore_file_flag(e.name)) {
                // Only a real folder ".git" holds the exclude file; the others must be files.
                if (f == HAS_GIT_DIR ? e.type == EntryType::Dir : e.type == EntryType::File) flags |= f;
            }
            out.push_back(std::move(e));
        }
    }
}

// Takes fd over: it is closed with the listing, or at once when that fails.
std::optional<FolderListing> finish_listing(const WalkerConfig& cfg, int fd, const FolderTask& task,
                                            int& err) {
    FolderListing listing;
    // fd is owned from here, so every early return below closes it.
    listing.fd.reset(fd);
    unsigned flags = 0;
    if (!read_entries(fd, listing.entries, flags, err)) return std::nullopt;
    // No context when ignored entries are wanted; the root's for a task without a parent context;
    // otherwise the parent's, narrowed by this folder's path, descriptor and the ignore-file flags
    // found while reading it.
    if (cfg.include_ignored) {
        listing.ignore = IgnoreContext::none();
    } else if (task.parent_ignore == nullptr) {
        listing.ignore = root_ignore_context(cfg);
    } else {
        listing.ignore = task.parent_ignore->child(task.rel, fd, flags);
    }
    return listing;
}

// Paths handed to one open stay well inside the kernel's path-length limit;
// a longer relative path is opened a piece at a time.
constexpr std::size_t OPEN_PIECE_MAX = 2048;

int openat2_beneath(int base_fd, const char* rel) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(DIR_FLAGS);
    // RESOLVE_BENEATH refuses any path that leaves base_fd, and RESOLVE_NO_SYMLINKS makes a link
    // anywhere in the path an error, not only at its end.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    while (true) {
        const long fd = ::syscall(SYS_openat2, base_fd, rel, &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if (errno == EINTR || errno == EAGAIN) continue;
        return -1;
    }
}

}  // namespace

int open_beneath(int base_fd, std::string_view rel) {
    int base = base_fd;
    platform::UniqueFd held;  // the piece opened last
    std::string piece;
    bool by_name = false;  // openat2 missing: one name at a time, no link followed
    while (true) {
        std::size_t cut = rel.size();
        if (by_name) {
            cut = std::min(rel.find('/'), rel.size());
        } else if (rel.size() > OPEN_PIECE_MAX) {
            // Cut at the last '/' within the first 2048 characters, or at the first '/' when there
            // is none. A 3000-character rel whose slash at 1990 is the last one in that range
            // opens 1990 characters first, then the remaining 1009.
            cut = rel.rfind('/', OPEN_PIECE_MAX);
            if (cut == std::string_view::npos || cut == 0) cut = std::min(rel.find('/'), rel.size());
        }
        piece.assign(rel.substr(0, cut));
        int fd = by_name ? ::openat(base, piece.c_str(), DIR_FLAGS) : openat2_beneath(base, piece.c_str());
        // Without openat2, the same remaining path is retried from the same base one name at a
        // time. Each openat carries O_NOFOLLOW, so no link is followed on the way.
        if (fd < 0 && errno == ENOSYS && !by_name) {
            by_name = true;
            continue;
        }
        if (fd < 0) return -1;
        held.reset(fd);
        base = fd;
        if (cut >= rel.size()) return held.release();
        rel.remove_prefix(cut + 1);
    }
}

std::size_t walk_fd_budget() {
    constexpr std::size_t most = 128;
    rlimit rl{};
    // At most 128, and at most an eighth of the soft limit: a limit of 1024 gives 128, and 256
    // gives 32. An unlimited or unreadable limit gives 128.
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return most;
    return std::min<std::size_t>(most, static_cast<std::size_t>(rl.rlim_cur / 8));
}

IgnoreContext::Ptr root_ignore_context(const WalkerConfig& cfg) {
    if (cfg.include_ignored) return IgnoreContext::none();
    return IgnoreContext::for_root(cfg.root);
}

int open_root_fd(const WalkerConfig& cfg) { return ::open(cfg.root.c_str(), DIR_FLAGS); }

std::string child_rel(std::string_view folder_rel, std::string_view name) {
    std::string out;
    out.reserve(folder_rel.size() + 1 + name.size());
    out.append(folder_rel);
    // The root's empty path takes no slash: ("", "src") gives "src", and ("src", "a.c") gives
    // "src/a.c".
    if (!folder_rel.empty()) out.push_back('/');
    out.append(name);
    return out;
}

std::optional<FolderListing> list_folder(const WalkerConfig& cfg, int root_fd, const FolderTask& task,
                                         int& err) {
    int fd;
    // The root is opened by its path. A folder whose parent is open is opened by its last name
    // relative to that parent; otherwise it is opened beneath root_fd piece by piece. Only without
    // root_fd is the root path joined to rel.
    if (task.rel.empty()) {
        fd = ::open(cfg.root.c_str(), DIR_FLAGS);
    } else if (task.parent_fd && *task.parent_fd) {
        const auto slash = task.rel.rfind('/');
        fd = ::openat(task.parent_fd->get(), task.rel.c_str() + (slash == std::string::npos ? 0 : slash + 1),
                      DIR_FLAGS);
    } else if (root_fd >= 0) {
        fd = open_beneath(root_fd, task.rel);
    } else {
        fd = ::open((cfg.root + "/" + task.rel).c_str(), DIR_FLAGS);
    }
    if (fd < 0) {
        err = errno;
        return std::nullopt;
    }
    return finish_listing(cfg, fd, task, err);
}

Verdict judge_entry(const WalkerConfig& cfg, const FolderListing& listing, std::string_view rel,
                    const FolderEntry& entry, std::uint64_t depth) {
    // Links and GIT_DIR_NAME are tested first, then depth, then ignore rules, which are consulted
    // only when this listing has a context.
    if (!walk_entry_filter(cfg, false, entry.name, entry.type)) return Verdict::Drop;
    if (depth > cfg.depth_limit) return Verdict::Drop;
    const bool is_dir = entry.type == EntryType::Dir;
    if (!cfg.include_ignored && listing.ignore && listing.ignore->ignored(rel, is_dir)) return Verdict::Drop;
    return is_dir && may_enter(depth, cfg.depth_limit) ? Verdict::YieldAndEnter : Verdict::Yield;
}

void walk_sequential(const WalkerConfig& cfg, const std::function<WalkControl(const WalkItem&)>& visit) {
    if (visit(WalkEntry{cfg.root, {}, {}, EntryType::Dir, 0, -1}) == WalkControl::Quit) return;
    if (!may_enter(0, cfg.depth_limit)) return;

    struct Frame {
        FolderListing listing;
        std::size_t path_len;  // length of this folder's path in `path`
        std::uint64_t depth;
        std::size_t next = 0;
        // A folder's descriptor is closed while a deep subfolder is walked
        // (beyond the budget of open folders), and the folder is opened again
        // by its path, as the same folder, when its turn comes back.
        dev_t dev = 0;
        ino_t ino = 0;
    };
    const std::size_t fd_budget = walk_fd_budget();
    std::size_t open_frames = 0;
    // One buffer holds the current path; rel is its tail below the root.
    std::string path = cfg.root;
    // rel starts after the root and its slash: root "/src" gives 5, so "/src/a/b" has rel "a/b";
    // root "/" gives 1.
    const std::size_t rel_start = cfg.root == "/" ? 1 : cfg.root.size() + 1;
    auto rel_of = [&](std::size_t len) {
        return len <= rel_start ? std::string_view()
                                : std::string_view(path).substr(rel_start, len - rel_start);
    };

    std::vector<Frame> stack;
    {
        int err = 0;
        FolderTask root_task;
        auto listing = list_folder(cfg, -1, root_task, err);
        if (!listing) {
            visit(WalkError{err, cfg.root});
            return;
        }
        stack.push_back(Frame{std::move(*listing), cfg.root.size(), 0});
        ++open_frames;
    }

    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next == f.listing.entries.size()) {
            // Only frames that still hold a descriptor count against the budget.
            if (f.listing.fd) --open_frames;
            stack.pop_back();
            continue;
        }
        if (!f.listing.fd) {
            // Only a frame above another loses its descriptor, so the root frame's descriptor is
            // always open and the path is reopened beneath it. The device and inode must match
            // those kept when the descriptor was closed.
            platform::UniqueFd again(open_beneath(stack.front().listing.fd.get(), rel_of(f.path_len)));
            struct stat st;
            if (!again || ::fstat(again.get(), &st) != 0 || st.st_dev != f.dev || st.st_ino != f.ino) {
                // Gone or replaced since: the rest of it is not walked.
                stack.pop_back();
                continue;
            }
            f.listing.fd = std::move(again);
            ++open_frames;
        }
        const FolderEntry& entry = f.listing.entries[f.next++];
        path.resize(f.path_len);
        if (path.empty() || path.back() != '/') path.push_back('/');
        path.append(entry.name);
        const std::string_view rel = rel_of(path.size());
        const std::uint64_t depth = f.depth + 1;

        const WalkItem it = entry_item(path, rel, entry, depth, f.listing.fd.get());
        // An entry that entry_item reports as failed is visited before any judging, so its error
        // shows even when the entry would have been dropped.
        if (!it.ok()) {
            if (visit(it) == WalkControl::Quit) return;
            continue;
        }
        const Verdict v = judge_entry(cfg, f.listing, rel, entry, depth);
        if (v == Verdict::Drop) continue;
        if (visit(it) == WalkControl::Quit) return;
        if (v != Verdict::YieldAndEnter) continue;

        int fd = ::openat(f.listing.fd.get(), entry.name.c_str(), DIR_FLAGS);
        // errno is read right after openat, before later calls can change it.
        int err = errno;
        std::optional<FolderListing> child;
        if (fd >= 0) {
            FolderTask task;
            task.rel.assign(rel);
            task.depth = depth;
            task.parent_ignore = f.listing.ignore;
            child = finish_listing(cfg, fd, task, err);
        }
        if (!child) {
            if (visit(WalkError{err, path}) == WalkControl::Quit) return;
            continue;
        }
        // At the budget, the current folder gives up its descriptor before its child is pushed,
        // and its device and inode are kept for the check on reopening. When fstat fails it stays
        // open and the budget is exceeded. The root frame is never closed here.
        if (open_frames >= fd_budget && stack.size() > 1) {
            struct stat st;
            if (::fstat(f.listing.fd.get(), &st) == 0) {
                f.dev = st.st_dev;
                f.ino = st.st_ino;
                f.listing.fd.reset();
                --open_frames;
            }
        }
        const std::size_t len = path.size();
        stack.push_back(Frame{std::move(*child), len, depth});  // f is invalid from here
        ++open_frames;
    }
}

}  // namespace orvik::fs
