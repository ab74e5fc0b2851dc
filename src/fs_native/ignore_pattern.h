// One line of an ignore file, compiled, and git's wildcard matcher under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::fs {

// git's pattern language: "*" and "?" stop at "/" when matching a path
// (pathname), "**" between separators spans folders, "[...]" classes with
// ranges, "!" or "^" negation and POSIX names, and a backslash escapes the
// next character.
//
// Compiled to a set of states stepped once per text byte, so matching costs
// pattern length times text length at most, whatever the stars; a search
// that backtracks over them takes exponential time on lines any cloned
// repository can hold.
class Wildcard {
public:
    Wildcard() = default;
    Wildcard(std::string_view pattern, bool pathname);
    bool matches(std::string_view text) const;

private:
    std::size_t words_ = 0;  // 64-bit words of one state set
    std::size_t final_ = 0;  // the state that means "whole pattern matched"
    bool never_ = true;      // unset, a malformed class or a trailing backslash
    std::uint8_t byte_class_[256] = {};
    // Per byte class, words_ words each: states that step on with the byte,
    // and star states that stay.
    std::vector<std::uint64_t> step_, stay_;
    // Star states, and the entries of "**/" (see close_over).
    std::vector<std::uint64_t> star_, gate_;
};

bool wildmatch(std::string_view pattern, std::string_view text, bool pathname);

struct IgnorePattern {
    std::string text;  // without "!", trailing "/" and, for paths, leading "/"
    bool negative = false;
    bool must_be_dir = false;
    bool no_dir = false;     // no "/": matched against the last component only
    bool ends_with = false;  // "*" followed by a plain literal
    std::size_t prefix = 0;  // length of the leading plain literal
    Wildcard wild;           // text (no_dir) or text after the prefix; unset when plain

    // rel: the path below the file's folder; base: its last component.
    bool matches(std::string_view rel, std::string_view base, bool is_dir) const {
        if (must_be_dir && !is_dir) return false;
        if (no_dir) {
            if (prefix == text.size()) return base == text;
            if (ends_with) {
                const std::string_view tail(text.data() + 1, text.size() - 1);
                return base.size() >= tail.size() && base.substr(base.size() - tail.size()) == tail;
            }
            return wild.matches(base);
        }
        std::string_view name = rel;
        if (prefix > 0) {
            if (prefix > name.size() ||
                name.compare(0, prefix, std::string_view(text).substr(0, prefix)) != 0)
                return false;
            name.remove_prefix(prefix);
            if (prefix == text.size()) return name.empty();
        }
        return wild.matches(name);
    }
};

// The pattern of one line (without its line break); null for a blank or
// comment line.
std::shared_ptr<const IgnorePattern> compile_ignore_line(std::string_view line);

}  // namespace orvik::fs
