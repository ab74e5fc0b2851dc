/*
 * Combines the rules of several ignore files in files_ and asks them newest first, so a later
 * file's decision wins. It also applies git's rule that a path under an ignored folder is ignored.
 */
#include "ignore_matcher.h"

namespace orvik::fs {

void GitignoreMatcher::add(Gitignore rules) {
    if (!rules.empty()) files_.push_back(std::move(rules));
}

bool GitignoreMatcher::add_file(const std::string& path) {
    auto rules = Gitignore::read_file(path);
    if (!rules) return false;
    add(std::move(*rules));
    return true;
}

bool GitignoreMatcher::empty() const noexcept { return files_.empty(); }

IgnoreMatch GitignoreMatcher::matched(std::string_view rel, bool is_dir) const {
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
        auto m = it->matched(rel, is_dir);
        if (m != IgnoreMatch::None) return m;
    }
    return IgnoreMatch::None;
}

bool GitignoreMatcher::ignored_path_or_parents(std::string_view rel, bool is_dir) const {
    if (files_.empty()) return false;
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    // For "a/b/c" this tests "a" and "a/b" as folders before the whole path; a parent that is only
    // whitelisted does not end the walk.
    for (std::size_t i = rel.find('/'); i != std::string_view::npos; i = rel.find('/', i + 1)) {
        if (i > 0 && matched(rel.substr(0, i), true) == IgnoreMatch::Ignore) return true;
    }
    return !rel.empty() && matched(rel, is_dir) == IgnoreMatch::Ignore;
}

}  // namespace orvik::fs
