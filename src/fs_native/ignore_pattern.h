// One line of an ignore file, compiled, and git's wildcard matcher under it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace orvik::fs {

// git's pattern language: "*" and "?" stop at "/" when matching a path
// (pathname), "**" between separators spans folders, "[...]" classes with
// ranges, "!" or "^" negation and POSIX names, and a backslash escapes the
// next character.
bool wildmatch(std::string_view pattern, std::string_view text, bool pathname);

struct IgnorePattern {
    std::string text;  // without "!", trailing "/" and, for paths, leading "/"
    bool negative = false;
    bool must_be_dir = false;
    bool no_dir = false;     // no "/": matched against the last component only
    bool ends_with = false;  // "*" followed by a plain literal
    std::size_t prefix = 0;  // length of the leading plain literal

    // rel: the path below the file's folder; base: its last component.
    bool matches(std::string_view rel, std::string_view base, bool is_dir) const {
        if (must_be_dir && !is_dir) return false;
        if (no_dir) {
            if (prefix == text.size()) return base == text;
            if (ends_with) {
                const std::string_view tail(text.data() + 1, text.size() - 1);
                return base.size() >= tail.size() && base.substr(base.size() - tail.size()) == tail;
            }
            return wildmatch(text, base, false);
        }
        std::string_view pat = text;
        std::string_view name = rel;
        if (prefix > 0) {
            if (prefix > name.size() || name.compare(0, prefix, pat.substr(0, prefix)) != 0) return false;
            pat.remove_prefix(prefix);
            name.remove_prefix(prefix);
            if (pat.empty() && name.empty()) return true;
        }
        return wildmatch(pat, name, true);
    }
};

// The pattern of one line (without its line break); null for a blank or
// comment line, and for a line with so many runs of stars that matching it
// could exhaust a thread's stack.
std::shared_ptr<const IgnorePattern> compile_ignore_line(std::string_view line);

}  // namespace orvik::fs
