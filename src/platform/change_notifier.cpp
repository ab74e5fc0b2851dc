// Recursive change notifier on inotify: one watch per folder, new folders
// added as they appear, a queue overflow reported as the notifier's error.
#include "orvik/platform/change_notifier.h"
#include "orvik/common/path_text.h"
#include "orvik/platform/fs.h"
#include "orvik/platform/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <utility>

namespace orvik::platform {

namespace {

// IN_ONLYDIR and IN_DONT_FOLLOW make a watch fail rather than land on a file or follow a link, and
// IN_EXCL_UNLINK drops events for entries already unlinked. Deletion of a watched folder shows up
// as its parent's IN_DELETE and the IN_IGNORED that follows.
constexpr std::uint32_t FOLDER_MASK = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM |
                                      IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

}  // namespace

// folders maps each watch descriptor to its folder's path. inotify hands back the existing
// descriptor when a folder is watched again, so re-adding a folder, as the overflow re-scan does,
// only rewrites its path.
struct ChangeNotifier::Impl {
    ChangeHandler handler;
    UniqueFd inotify;
    UniqueFd wake;  // eventfd: written once to end the thread
    std::atomic<bool> stopping{false};
    std::thread thread;
    std::string root;
    ChangeNotifier::FolderFilter filter;
    bool incomplete_start = false;  // some folder below the root could not be watched
    // Touched only by watch_recursive before the thread starts, then only by the thread.
    std::unordered_map<int, std::string> folders;

    // Runs the handler on the notifier thread; once stopping is set, no further notification
    // reaches it, even from work already under way.
    void notify(ChangeNotification& n) {
        if (stopping.load(std::memory_order_relaxed)) return;
        try {
            handler(n);
        } catch (...) {
            // A handler fault must not end the notifier's thread.
        }
    }

    void report_error() {
        ChangeNotification n;
        n.error = true;
        notify(n);
    }

    enum class AddResult { Ok, Gone, Failed };

    AddResult add_folder(const std::string& path) {
        int wd = ::inotify_add_watch(inotify.get(), path.c_str(), FOLDER_MASK);
        if (wd < 0) {
            // Vanished, replaced by a file or a link, or unreadable: nothing to watch.
            if (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == ELOOP)
                return AddResult::Gone;
            return AddResult::Failed;
        }
        folders[wd] = path;
        return AddResult::Ok;
    }

    // Watches `top` and every folder below it. With `created`, also collects
    // every entry found, since those existed before their folder's watch.
    // Returns false when a watch failed for a reason other than the folder
    // having gone (the watch limit): changes may then be missed.
    bool add_tree(const std::string& top, std::vector<std::string>* created, bool* top_ok = nullptr) {
        // Walks the tree depth first with an explicit stack, so deep trees need no recursion, and
        // stops early once stopping is set. Only the first folder popped, top itself, sets top_ok.
        bool ok = true;
        std::vector<std::string> stack{top};
        bool first = true;
        while (!stack.empty() && !stopping.load(std::memory_order_relaxed)) {
            std::string dir = std::move(stack.back());
            stack.pop_back();
            AddResult r = add_folder(dir);
            if (first && top_ok) *top_ok = (r == AddResult::Ok);
            first = false;
            if (r == AddResult::Failed) ok = false;
            if (r != AddResult::Ok) continue;
            // O_NOFOLLOW and O_DIRECTORY skip a folder that was replaced by a link or a file
            // between the watch and the listing.
            int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (dfd < 0) continue;
            DIR* d = ::fdopendir(dfd);
            if (!d) {
                ::close(dfd);
                continue;
            }
            while (dirent* e = ::readdir(d)) {
                std::string_view name = e->d_name;
                if (name == "." || name == "..") continue;
                std::string p = join_path(dir, name);
                bool is_dir = e->d_type == DT_DIR;
                // Some file systems leave d_type unknown; the fstatat fallback does not follow
                // links, so a link to a folder is never descended.
                if (e->d_type == DT_UNKNOWN) {
                    struct stat st {};
                    is_dir = ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
                }
                // Every entry is collected, including folders the filter rejects, because the
                // filter decides only what gets watched; top itself is not filtered here, so
                // callers check it.
                if (created) created->push_back(p);
                if (is_dir && accepts(p)) stack.push_back(std::move(p));
            }
            ::closedir(d);
        }
        return ok;
    }

    bool accepts(const std::string& folder) {
        if (!filter) return true;
        try {
            return filter(folder);
        } catch (...) {
            return true;  // watching too much loses nothing
        }
    }

    // Drops the watches of a folder that was moved away and of everything below it; the kernel's
    // later IN_IGNORED for each of them finds nothing left to erase.
    void forget_tree(const std::string& top) {
        for (auto it = folders.begin(); it != folders.end();) {
            if (it->second == top || path_text::is_below(it->second, top)) {
                ::inotify_rm_watch(inotify.get(), it->first);
                it = folders.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Picks one kind per event in this order: create, then delete, then modify, with attribute
    // changes and both halves of a move also counted as Modify. Anything else is Other and is
    // dropped in handle_buffer.
    static ChangeKind kind_of(std::uint32_t mask) {
        if (mask & IN_CREATE) return ChangeKind::Create;
        if (mask & IN_DELETE) return ChangeKind::Remove;
        if (mask & (IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO)) return ChangeKind::Modify;
        return ChangeKind::Other;
    }

    // Hands over runs of one kind as one notification, keeping the order.
    struct Batch {
        Impl& self;
        ChangeNotification n;
        // Create a, Create b, Modify c arrive as two notifications: Create [a, b], then Modify
        // [c].
        void add(ChangeKind kind, std::string path) {
            if (!n.paths.empty() && n.kind != kind) flush();
            n.kind = kind;
            n.paths.push_back(std::move(path));
        }
        void flush() {
            if (n.paths.empty()) return;
            self.notify(n);
            n.paths.clear();
        }
    };

    void handle_buffer(const char* buf, std::size_t len, Batch& batch) {
        std::size_t off = 0;
        // Each record is a fixed header followed by ev.len name bytes padded with NULs, hence the
        // strnlen. The header is copied into an aligned variable, and a record cut off at the end
        // of the buffer is dropped.
        while (off + sizeof(inotify_event) <= len) {
            inotify_event ev;
            std::memcpy(&ev, buf + off, sizeof ev);
            const char* name_ptr = buf + off + sizeof(inotify_event);
            off += sizeof(inotify_event) + ev.len;
            if (off > len) break;

            if (ev.mask & IN_Q_OVERFLOW) {
                // The pending batch is flushed first, so the error follows the changes read before
                // it.
                batch.flush();
                report_error();
                // Folders made while events were lost may be unwatched: pick them up.
                if (!add_tree(root, nullptr)) report_error();
                continue;
            }
            if (ev.mask & IN_IGNORED) {
                folders.erase(ev.wd);
                continue;
            }
            if (ev.len == 0) continue;  // events of a watched folder itself arrive through its parent
            auto it = folders.find(ev.wd);
            if (it == folders.end()) continue;
            std::string path = join_path(it->second, std::string_view(name_ptr, ::strnlen(name_ptr, ev.len)));

            ChangeKind kind = kind_of(ev.mask);
            bool is_dir = (ev.mask & IN_ISDIR) != 0;
            // A folder moved away loses its watches but is still reported, as Modify, by the last
            // line of the loop.
            if (is_dir && (ev.mask & IN_MOVED_FROM)) forget_tree(path);
            // A new or moved-in folder is watched at once and its contents are reported as Create,
            // because entries made before the watch existed raise no event. A folder the filter
            // rejects falls through as a plain change.
            if (is_dir && (ev.mask & (IN_CREATE | IN_MOVED_TO)) && accepts(path)) {
                batch.add(kind, path);
                std::vector<std::string> found;
                if (!add_tree(path, &found)) {
                    batch.flush();
                    report_error();
                }
                for (auto& p : found) batch.add(ChangeKind::Create, std::move(p));
                continue;
            }
            if (kind != ChangeKind::Other) batch.add(kind, std::move(path));
        }
    }

    void run() {
        alignas(inotify_event) char buf[64 * 1024];
        pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
        // A start that missed some folders is reported before any change, as the thread's first
        // notification.
        if (incomplete_start) report_error();
        while (!stopping.load(std::memory_order_relaxed)) {
            int r = ::poll(fds, 2, -1);
            if (r < 0) {
                if (errno == EINTR) continue;
                report_error();
                return;
            }
            // Any activity on the wake eventfd ends the thread; that descriptor is never read.
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            Batch batch{*this, {}};
            // The descriptor is non-blocking, so reads repeat until EAGAIN. One Batch spans all
            // reads of a wake-up, so a run split across two reads is still merged.
            for (;;) {
                ssize_t n = ::read(inotify.get(), buf, sizeof buf);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    break;  // EAGAIN: drained
                }
                if (n == 0) break;
                handle_buffer(buf, static_cast<std::size_t>(n), batch);
                if (stopping.load(std::memory_order_relaxed)) return;
            }
            batch.flush();
        }
    }
};

ChangeNotifier::ChangeNotifier(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<ChangeNotifier> ChangeNotifier::create(ChangeHandler handler) {
    auto impl = std::make_unique<Impl>();
    impl->handler = std::move(handler);
    // Both descriptors are non-blocking and close-on-exec; if either cannot be made, create
    // returns null and the UniqueFd members close whatever was opened.
    impl->inotify = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!impl->inotify.valid()) return nullptr;
    impl->wake = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!impl->wake.valid()) return nullptr;
    return std::unique_ptr<ChangeNotifier>(new ChangeNotifier(std::move(impl)));
}

ChangeNotifier::~ChangeNotifier() {
    if (!impl_) return;
    // stopping is set before the wake write, so the thread returns as soon as it wakes or finishes
    // its current read. The join keeps Impl, which the thread reaches by reference, alive until
    // the thread is done.
    impl_->stopping.store(true, std::memory_order_relaxed);
    if (impl_->thread.joinable()) {
        std::uint64_t one = 1;
        ssize_t w = ::write(impl_->wake.get(), &one, sizeof one);
        (void)w;
        impl_->thread.join();
    }
}

bool ChangeNotifier::watch_recursive(const std::string& root, FolderFilter filter) {
    Impl& s = *impl_;
    // A notifier watches one root, once: a second call, or a call while the thread runs, is
    // refused. If the root itself cannot be watched, the call fails with no watches left and root
    // unset. Other folders that fail only mark the start as incomplete.
    if (s.thread.joinable() || !s.root.empty() || root.empty()) return false;
    // The filter is stored first because add_tree consults it during the initial walk.
    s.filter = std::move(filter);
    bool top_ok = false;
    bool complete = s.add_tree(root, nullptr, &top_ok);
    if (!top_ok) {
        for (auto& [wd, path] : s.folders) ::inotify_rm_watch(s.inotify.get(), wd);
        s.folders.clear();
        return false;
    }
    s.root = root;
    s.incomplete_start = !complete;
    try {
        // The thread starts only after the initial walk, and from then on only the thread touches
        // folders.
        s.thread = std::thread([&s] { s.run(); });
    } catch (...) { return false; }
    return true;
}

}  // namespace orvik::platform
