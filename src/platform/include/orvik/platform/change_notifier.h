// Recursive file-system change notifier: the facility that stands in for the
// Windows directory change notifications. It reports create, modify and
// remove events for everything below one folder, on a thread of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvik::platform {

enum class ChangeKind : std::uint8_t {
    Create,
    Modify,  // content, metadata, and each of the two names of a rename
    Remove,
    Other,  // anything else; consumers ignore it
};

// One notification: either an error (the notifier may have missed changes:
// its queue overflowed or a new folder could not be watched), or an event of
// one kind for one or more absolute paths.
struct ChangeNotification {
    bool error = false;
    ChangeKind kind = ChangeKind::Other;
    std::vector<std::string> paths;
};

// Called on the notifier's thread, one notification at a time.
using ChangeHandler = std::function<void(const ChangeNotification&)>;

class ChangeNotifier {
public:
    // Null when the system refuses a new notifier (for example, too many).
    static std::unique_ptr<ChangeNotifier> create(ChangeHandler handler);
    // Tells the notifier's thread to end and lets it finish its current
    // notification; the handler is never called after this returns.
    ~ChangeNotifier();
    ChangeNotifier(const ChangeNotifier&) = delete;
    ChangeNotifier& operator=(const ChangeNotifier&) = delete;

    // Says whether a folder below the root (absolute path) is watched, with
    // what lies below it; called on the notifier's thread too.
    using FolderFilter = std::function<bool(const std::string& folder)>;

    // Watches the folder and every folder below it that the filter (when
    // given) accepts, without following links, and starts the notifier's
    // thread. Folders created later are watched as they appear; what they
    // already hold when their watch takes effect is reported as created.
    // Changes of a refused folder itself are still reported by its parent.
    // Only one root per notifier; false when the root cannot be watched or a
    // root is already watched.
    bool watch_recursive(const std::string& root, FolderFilter filter = {});

    struct Impl;

private:
    explicit ChangeNotifier(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvik::platform
