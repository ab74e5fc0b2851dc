/*
 * Splits slash-separated paths into components lazily and compares them. is_below is a plain text
 * prefix test that must end at a '/' boundary. starts_with_components walks both paths through
 * Components, which skips empty and "." components and can report a leading '/' as a component of
 * its own.
 */
#include "orvik/common/path_text.h"

namespace orvik::path_text {

namespace {

// The components of a path one at a time, without copying any.
class Components {
public:
    Components(std::string_view path, RootComponent root) : rest_(path) {
        // The root counts only under RootComponent::Counts and a leading '/', so "/a" yields "/"
        // and then "a", while "a" yields just "a".
        root_pending_ = root == RootComponent::Counts && !path.empty() && path.front() == '/';
    }
    // The next component, or false at the end.
    bool next(std::string_view& out) {
        if (root_pending_) {
            root_pending_ = false;
            out = rest_.substr(0, 1);
            return true;
        }
        while (!rest_.empty()) {
            const std::size_t slash = rest_.find('/');
            const std::string_view name = rest_.substr(0, slash);
            // Drops the component and its slash; with no slash left (npos) the whole remainder is
            // consumed, which ends the loop.
            rest_.remove_prefix(slash == std::string_view::npos ? rest_.size() : slash + 1);
            if (!name.empty() && name != ".") {
                out = name;
                return true;
            }
        }
        return false;
    }

private:
    std::string_view rest_;
    bool root_pending_ = false;
};

}  // namespace

bool is_below(std::string_view path, std::string_view folder) noexcept {
    // Under "/" every absolute path longer than "/" itself lies below.
    if (folder == "/") return path.size() > 1 && path.front() == '/';
    // A path equal to the folder is not below it, and the separator check rejects sibling names:
    // folder "/a" accepts "/a/b" but not "/ab", since path[2] is 'b'.
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

bool starts_with_components(std::string_view path, std::string_view prefix, RootComponent root) noexcept {
    Components p(path, root);
    Components want(prefix, root);
    std::string_view a;
    std::string_view b;
    // An empty prefix matches any path. ".." is compared as a plain name, while "a//./b" matches
    // "a/b".
    while (want.next(b)) {
        if (!p.next(a) || a != b) return false;
    }
    return true;
}

}  // namespace orvik::path_text
