/*
 * Walks directory trees through descriptors so that no symbolic link is ever followed.
 * open_no_links resolves a path one component at a time from "/" or ".", and refuses ".." and
 * links. list_folder reads raw getdents64 records. TreeWalk uses list_folder for a depth-first
 * walk over an explicit stack of Frame entries: non-folders are visited while their folder is
 * listed, and each subfolder is visited before its own listing. Once a folder's subfolders are all
 * done, the optional leave callback runs for it. walk_tree runs the walk with a visit only.
 * remove_tree_contents adds a leave that unlinks a folder's files and then the folder itself, so
 * the root stays.
 */
#include "tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace orvik::platform::sandbox {

// st always describes cur, so after the loop it holds the metadata of the last component; for an
// empty path or "/" it describes the start itself. Example: "/a//b/" opens "/", then a, skips the
// empty piece, then opens b; ancestor sees "/" and a, never b.
Result<Fd> open_no_links(const std::string& path,
                         const std::function<void(int, const struct stat&)>& ancestor, struct stat& st) {
    Fd cur(::open(!path.empty() && path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!cur || ::fstat(cur.get(), &st) != 0) return last_error();
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        const std::string name = path.substr(i, j - i);
        i = j + 1;
        if (name.empty() || name == ".") continue;
        // ".." is refused rather than resolved, so the result always lies below the start.
        if (name == "..") return SysError::AccessDenied;
        // A component that follows a non-folder, as in "file/x".
        if (!S_ISDIR(st.st_mode)) return SysError::NotFound;
        if (ancestor) ancestor(cur.get(), st);
        // With O_PATH and O_NOFOLLOW a link is opened as the link itself instead of failing, so
        // the fstat below sees it and refuses it.
        Fd next(::openat(cur.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return last_error();
        if (::fstat(next.get(), &st) != 0) return last_error();
        if (S_ISLNK(st.st_mode)) return SysError::AccessDenied;
        cur = std::move(next);
    }
    return cur;
}

namespace {

// One record as getdents64 fills it. d_name runs on to the end of the record, so the step to the
// next record is d_reclen, not the name length.
struct linux_dirent64 {
    std::uint64_t d_ino;
    std::int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

// Every entry of an open folder but "." and "..", with its type as the
// listing gives it; false when the folder could not be read.
bool list_folder(int fd, const std::function<void(const char*, unsigned char)>& each) {
    // alignas(8) because records are read in place through the struct, which has 64-bit fields at
    // the start of each record.
    alignas(8) char buf[32768];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
        // A call interrupted by a signal is repeated; a return of 0 marks the end of the folder.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        for (long off = 0; off < n;) {
            const auto* d = reinterpret_cast<const linux_dirent64*>(buf + off);
            off += d->d_reclen;
            const char* name = d->d_name;
            // Skips exactly "." and ".."; a name such as "..." passes.
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
            each(name, d->d_type);
        }
    }
}

// Bounds open descriptors at any depth. Frame 0 and the top WINDOW frames stay open; below them
// only every stride_-th frame stays open, as a checkpoint. stride_ doubles once more than
// MAX_CHECKPOINTS checkpoints would stay open.
class TreeWalk {
public:
    using Visit = std::function<bool(int, const struct stat&)>;
    // A folder whose contents have all been visited: its parent (-1 for the
    // top), its name there, and the folder itself.
    using Leave = std::function<bool(int, const std::string&, int)>;

    // The root itself is never visited. It is listed before it becomes frame 0, so its files are
    // visited first and its subfolders wait in pending. Opening "." through root_fd gives a
    // descriptor that can be read for the listing.
    static bool run(int root_fd, const struct stat& root_st, const Visit& visit, const Leave& leave = {}) {
        TreeWalk w(root_st.st_dev, visit, leave);
        Fd dir(::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir) return false;
        Frame root{std::move(dir), root_st.st_ino, {}, {}};
        w.list(root);
        w.frames_.push_back(std::move(root));
        while (!w.frames_.empty()) w.step();
        return w.ok_;
    }

private:
    static constexpr std::size_t WINDOW = 16;
    static constexpr std::size_t MAX_CHECKPOINTS = 16;

    // ino is checked when a closed frame is opened again. name is the entry inside the frame below
    // (empty for the root). trim may have closed fd.
    struct Frame {
        Fd fd;
        ino_t ino = 0;
        std::string name;
        std::vector<std::string> pending;  // subfolders still to visit
    };

    TreeWalk(dev_t dev, const Visit& visit, const Leave& leave) : dev_(dev), visit_(visit), leave_(leave) {}

    // A false from leave_ marks the walk failed but does not stop it.
    void left(int parent, const std::string& name, int dir) {
        if (leave_ && !leave_(parent, name, dir)) ok_ = false;
    }

    // Example with stride_ 16 and 18 frames: 0 and 2..17 are kept, and 1 is not.
    bool kept(std::size_t i) const { return i == 0 || i + WINDOW >= frames_.size() || i % stride_ == 0; }

    // Runs after each push, when exactly one frame has just left the window; that frame is closed
    // unless it is a checkpoint. Example: at 272 frames, 272 / 16 = 17 > 16, so stride_ becomes
    // 32, and checkpoints at odd multiples of 16 below the window are closed.
    void trim() {
        if (frames_.size() / stride_ > MAX_CHECKPOINTS) {
            stride_ *= 2;
            for (std::size_t i = 0; i < frames_.size(); ++i)
                if (!kept(i)) frames_[i].fd.reset();
        } else if (frames_.size() > WINDOW) {
            const std::size_t i = frames_.size() - 1 - WINDOW;
            if (!kept(i)) frames_[i].fd.reset();
        }
    }

    // Frame 0 is always kept, so the search down for an open ancestor stops there at the latest.
    // Each level is opened again without following links and must match the recorded device and
    // inode, or the result is false. Frames that count as kept again, such as those back inside
    // the window after pops, keep their new descriptor; the others live only until the next level
    // is open.
    bool reopen(std::size_t target) {
        std::size_t j = target;
        while (!frames_[j].fd) --j;
        int cur = frames_[j].fd.get();
        Fd transient;
        for (std::size_t k = j + 1; k <= target; ++k) {
            Fd next(::openat(cur, frames_[k].name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat st;
            if (!next || ::fstat(next.get(), &st) != 0 || st.st_dev != dev_ || st.st_ino != frames_[k].ino)
                return false;
            if (k == target || kept(k)) {
                frames_[k].fd = std::move(next);
                cur = frames_[k].fd.get();
            } else {
                transient = std::move(next);
                cur = transient.get();
            }
        }
        return true;
    }

    // A non-folder entry (or one that stopped being a folder): opened as
    // itself, never followed.
    void visit_entry(int dirfd, const char* name) {
        // ENOENT means the entry went away after the listing and is no failure. An entry on
        // another device is skipped silently.
        Fd fd(::openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (!fd) {
            if (errno != ENOENT) ok_ = false;
            return;
        }
        if (::fstat(fd.get(), &st) != 0) {
            ok_ = false;
            return;
        }
        if (st.st_dev != dev_) return;
        if (!visit_(fd.get(), st)) ok_ = false;
    }

    // Folders only queue their names here, so step opens them later with the folder checks.
    // DT_UNKNOWN falls back to fstatat without following links, and anything that is not a folder
    // goes to visit_entry.
    void list(Frame& f) {
        const bool read = list_folder(f.fd.get(), [&](const char* name, unsigned char type) {
            if (type == DT_UNKNOWN) {
                struct stat st;
                if (::fstatat(f.fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (errno != ENOENT) ok_ = false;
                    return;
                }
                type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
            }
            if (type == DT_DIR)
                f.pending.emplace_back(name);
            else
                visit_entry(f.fd.get(), name);
        });
        if (!read) ok_ = false;
    }

    // Either finishes the top frame (leave, then pop) or takes its last pending name, so
    // subfolders run in reverse listing order.
    void step() {
        const std::size_t top = frames_.size() - 1;
        if (frames_[top].pending.empty()) {
            // Only a walk with leave_ needs both descriptors of a finished folder. The parent is
            // opened again first, so reopening the top starts from it and opens just one level.
            if (leave_) {
                // Folders closed while the walk was deeper are opened again.
                if ((top > 0 && !frames_[top - 1].fd && !reopen(top - 1)) ||
                    (!frames_[top].fd && !reopen(top)))
                    ok_ = false;
                else
                    left(top == 0 ? -1 : frames_[top - 1].fd.get(), frames_[top].name, frames_[top].fd.get());
            }
            frames_.pop_back();
            return;
        }
        const std::string name = std::move(frames_[top].pending.back());
        frames_[top].pending.pop_back();
        if (!frames_[top].fd && !reopen(top)) {
            // The folder was swapped since it was listed: what it held now is
            // not reached from the root.
            ok_ = false;
            frames_[top].pending.clear();
            return;
        }
        const int parent = frames_[top].fd.get();
        // O_NOFOLLOW makes a link fail with ELOOP, and O_DIRECTORY makes a non-folder fail with
        // ENOTDIR. Both arise when the entry changed since the listing.
        Fd child(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (!child && errno == EACCES) {
            // A folder closed to us (the sandbox may close what it made): the
            // visit may open it again (a revoke gives it back first), so it
            // sees the folder as itself and the listing is tried after it.
            Fd closed(::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!closed || ::fstat(closed.get(), &st) != 0) {
                ok_ = false;
                return;
            }
            // A mount point is neither visited nor entered.
            if (st.st_dev != dev_) return;
            if (!visit_(closed.get(), st)) ok_ = false;
            // The listing needs a readable descriptor. The second open must reach the inode the
            // visit saw; otherwise the folder was swapped between the two opens.
            child = Fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat again;
            if (!child || ::fstat(child.get(), &again) != 0 || again.st_ino != st.st_ino ||
                again.st_dev != st.st_dev) {
                ok_ = false;
                return;
            }
        } else {
            // ENOENT means the folder went away after its parent was listed, which is no failure.
            if (!child) {
                if (errno == ELOOP || errno == ENOTDIR)
                    visit_entry(parent, name.c_str());
                else if (errno != ENOENT)
                    ok_ = false;
                return;
            }
            if (::fstat(child.get(), &st) != 0) {
                ok_ = false;
                return;
            }
            // Another device: the subtree is skipped without a visit.
            if (st.st_dev != dev_) return;
            if (!visit_(child.get(), st)) ok_ = false;
        }
        Frame f{std::move(child), st.st_ino, name, {}};
        list(f);
        // A folder without subfolders is left at once and never pushed, so it takes no stack slot
        // and no trim.
        if (f.pending.empty()) {
            left(parent, f.name, f.fd.get());
            return;
        }
        frames_.push_back(std::move(f));
        trim();
    }

    dev_t dev_;
    // References to the caller's callbacks; the walk exists only inside run, so the callbacks
    // outlive it.
    const Visit& visit_;
    const Leave& leave_;
    std::vector<Frame> frames_;
    // Starts at WINDOW and only grows.
    std::size_t stride_ = WINDOW;
    // Only goes from true to false; failures are collected while the walk carries on.
    bool ok_ = true;
};

}  // namespace

bool walk_tree(int root_fd, const struct stat& root_st,
               const std::function<bool(int, const struct stat&)>& visit) {
    return TreeWalk::run(root_fd, root_st, visit);
}

namespace {

// Unlinks what is left in a folder whose subfolders are gone: the names are
// read first, so that the listing does not shift under the unlinks.
bool unlink_files(int dir) {
    // A descriptor listed during the walk sits at the end of the folder; rewinding makes the
    // listing start from the first entry.
    if (::lseek(dir, 0, SEEK_SET) != 0) return false;
    std::vector<std::string> names;
    if (!list_folder(dir, [&](const char* name, unsigned char) { names.emplace_back(name); })) return false;
    bool ok = true;
    for (const auto& name : names)
        if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) ok = false;
    return ok;
}

}  // namespace

// Files are removed in leave, not in visit. Each folder's files go once its subfolders are done,
// and then the folder is removed from its parent with AT_REMOVEDIR. The root has parent -1, so its
// contents go but the root itself stays.
bool remove_tree_contents(int root_fd, const struct stat& root_st,
                          const std::function<void(int, const struct stat&)>& prepare) {
    const auto visit = [&](int fd, const struct stat& st) {
        // prepare runs only on folders, before they are listed, including a folder first refused
        // with EACCES.
        if (S_ISDIR(st.st_mode)) prepare(fd, st);
        return true;
    };
    const auto leave = [](int parent, const std::string& name, int dir) {
        if (!unlink_files(dir)) return false;
        return parent < 0 || ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
    };
    return TreeWalk::run(root_fd, root_st, visit, leave);
}

}  // namespace orvik::platform::sandbox
