#include "ignore_pattern.h"

#include <cctype>
#include <cstring>

namespace orvik::fs {

namespace {

using uchar = unsigned char;
enum : int { WM_MATCH = 0, WM_NOMATCH = 1, WM_ABORT_ALL = -1, WM_ABORT_TO_STARSTAR = -2 };

struct Span {
    const uchar* b;
    const uchar* e;
};
// Names and patterns never hold a NUL byte, so the end reads as NUL.
inline uchar at(const uchar* p, const uchar* e) { return p < e ? *p : 0; }

bool is_glob_special(uchar c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

bool class_matches(std::string_view name, uchar c) {
    if (name == "alnum") return std::isalnum(c) && c < 128;
    if (name == "alpha") return std::isalpha(c) && c < 128;
    if (name == "blank") return c == ' ' || c == '\t';
    if (name == "cntrl") return std::iscntrl(c) && c < 128;
    if (name == "digit") return c >= '0' && c <= '9';
    if (name == "graph") return std::isgraph(c) && c < 128;
    if (name == "lower") return c >= 'a' && c <= 'z';
    if (name == "print") return std::isprint(c) && c < 128;
    if (name == "punct") return std::ispunct(c) && c < 128;
    if (name == "space") return c == ' ' || (c >= '\t' && c <= '\r');
    if (name == "upper") return c >= 'A' && c <= 'Z';
    if (name == "xdigit") return std::isxdigit(c) && c < 128;
    return false;
}
bool is_class_name(std::string_view name) {
    static constexpr std::string_view names[] = {"alnum", "alpha", "blank", "cntrl", "digit", "graph",
                                                 "lower", "print", "punct", "space", "upper", "xdigit"};
    for (auto n : names)
        if (n == name) return true;
    return false;
}

int dowild(const uchar* p, const uchar* pb, const uchar* pe, const uchar* t, const uchar* te, bool pathname) {
    for (; p < pe; ++p, ++t) {
        uchar p_ch = *p;
        uchar t_ch = at(t, te);
        if (t_ch == 0 && p_ch != '*') return WM_ABORT_ALL;
        switch (p_ch) {
            case '\\':
                // Literal match with the next character; a trailing backslash never matches.
                ++p;
                p_ch = at(p, pe);
                if (t_ch != p_ch) return WM_NOMATCH;
                continue;
            default:
                if (t_ch != p_ch) return WM_NOMATCH;
                continue;
            case '?':
                if (pathname && t_ch == '/') return WM_NOMATCH;
                continue;
            case '*': {
                bool match_slash;
                if (at(p + 1, pe) == '*') {
                    const uchar* prev_p = p - 1;
                    ++p;
                    while (at(p + 1, pe) == '*') ++p;
                    ++p;  // first character after the stars
                    if (!pathname) {
                        match_slash = true;
                    } else if ((prev_p < pb || *prev_p == '/') &&
                               (p >= pe || *p == '/' || (*p == '\\' && at(p + 1, pe) == '/'))) {
                        // "**/" may also match no folder at all.
                        if (p < pe && *p == '/' && dowild(p + 1, pb, pe, t, te, pathname) == WM_MATCH)
                            return WM_MATCH;
                        match_slash = true;
                    } else {
                        match_slash = false;
                    }
                } else {
                    ++p;
                    match_slash = !pathname;
                }
                if (p >= pe) {
                    // A trailing "**" matches everything, a trailing "*" only up to a "/".
                    if (!match_slash && std::memchr(t, '/', static_cast<std::size_t>(te - t)) != nullptr)
                        return WM_NOMATCH;
                    return WM_MATCH;
                }
                if (!match_slash && *p == '/') {
                    // One "*" followed by "/" matches the rest of this folder name.
                    auto* slash =
                        static_cast<const uchar*>(std::memchr(t, '/', static_cast<std::size_t>(te - t)));
                    if (slash == nullptr) return WM_NOMATCH;
                    t = slash;
                    break;  // the loop steps over both slashes
                }
                while (true) {
                    if (t_ch == 0) break;
                    if (!is_glob_special(*p)) {
                        // The text up to the next literal belongs to the star.
                        const uchar lit = *p;
                        while ((t_ch = at(t, te)) != 0 && (match_slash || t_ch != '/')) {
                            if (t_ch == lit) break;
                            ++t;
                        }
                        if (t_ch != lit) return WM_NOMATCH;
                    }
                    const int matched = dowild(p, pb, pe, t, te, pathname);
                    if (matched != WM_NOMATCH) {
                        if (!match_slash || matched != WM_ABORT_TO_STARSTAR) return matched;
                    } else if (!match_slash && t_ch == '/') {
                        return WM_ABORT_TO_STARSTAR;
                    }
                    ++t;
                    t_ch = at(t, te);
                }
                return WM_ABORT_ALL;
            }
            case '[': {
                ++p;
                p_ch = at(p, pe);
                if (p_ch == '^') p_ch = '!';
                const bool negated = p_ch == '!';
                if (negated) {
                    ++p;
                    p_ch = at(p, pe);
                }
                uchar prev_ch = 0;
                bool matched = false;
                do {
                    if (p_ch == 0) return WM_ABORT_ALL;
                    if (p_ch == '\\') {
                        ++p;
                        p_ch = at(p, pe);
                        if (p_ch == 0) return WM_ABORT_ALL;
                        if (t_ch == p_ch) matched = true;
                    } else if (p_ch == '-' && prev_ch != 0 && at(p + 1, pe) != 0 && at(p + 1, pe) != ']') {
                        ++p;
                        p_ch = *p;
                        if (p_ch == '\\') {
                            ++p;
                            p_ch = at(p, pe);
                            if (p_ch == 0) return WM_ABORT_ALL;
                        }
                        if (t_ch <= p_ch && t_ch >= prev_ch) matched = true;
                        p_ch = 0;  // a range does not start another range
                    } else if (p_ch == '[' && at(p + 1, pe) == ':') {
                        const uchar* s = p + 2;
                        const uchar* q = s;
                        while (at(q, pe) != 0 && *q != ']') ++q;
                        if (at(q, pe) == 0) return WM_ABORT_ALL;
                        const std::ptrdiff_t len = q - s - 1;
                        if (len < 0 || q[-1] != ':') {
                            // No ":]": an ordinary "[" in the set.
                            p_ch = '[';
                            if (t_ch == p_ch) matched = true;
                        } else {
                            std::string_view name(reinterpret_cast<const char*>(s),
                                                  static_cast<std::size_t>(len));
                            if (!is_class_name(name)) return WM_ABORT_ALL;
                            if (class_matches(name, t_ch)) matched = true;
                            p = q;
                            p_ch = 0;
                        }
                    } else if (t_ch == p_ch) {
                        matched = true;
                    }
                    prev_ch = p_ch;
                    ++p;
                    p_ch = at(p, pe);
                } while (p_ch != ']');
                if (matched == negated || (pathname && t_ch == '/')) return WM_NOMATCH;
                continue;
            }
        }
    }
    return t < te ? WM_NOMATCH : WM_MATCH;
}

std::size_t simple_length(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i)
        if (is_glob_special(static_cast<uchar>(s[i]))) return i;
    return s.size();
}

// Trailing spaces go unless a backslash escapes them.
std::string_view trim_trailing_spaces(std::string_view s) {
    std::size_t keep = s.size();
    std::size_t last_space = std::string_view::npos;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == ' ') {
            if (last_space == std::string_view::npos) last_space = i;
        } else {
            last_space = std::string_view::npos;
            if (s[i] == '\\') {
                ++i;
                if (i == s.size()) break;
            }
        }
    }
    if (last_space != std::string_view::npos) keep = last_space;
    return s.substr(0, keep);
}

constexpr std::size_t MAX_STAR_RUNS = 256;

std::size_t star_runs(std::string_view s) {
    std::size_t runs = 0;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] == '*' && (i == 0 || s[i - 1] != '*')) ++runs;
    return runs;
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text, bool pathname) {
    auto* pb = reinterpret_cast<const uchar*>(pattern.data());
    auto* tb = reinterpret_cast<const uchar*>(text.data());
    return dowild(pb, pb, pb + pattern.size(), tb, tb + text.size(), pathname) == WM_MATCH;
}

std::shared_ptr<const IgnorePattern> compile_ignore_line(std::string_view line) {
    if (line.empty() || line.front() == '#') return nullptr;
    line = trim_trailing_spaces(line);
    if (line.empty()) return nullptr;
    // Matching recurses once per run of stars; a line with absurdly many
    // would exhaust a host thread's stack, so it is left out.
    if (star_runs(line) > MAX_STAR_RUNS) return nullptr;
    auto pat = std::make_shared<IgnorePattern>();
    if (line.front() == '!') {
        pat->negative = true;
        line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
        pat->must_be_dir = true;
        line.remove_suffix(1);
    }
    pat->no_dir = line.find('/') == std::string_view::npos;
    if (!pat->no_dir && line.front() == '/') line.remove_prefix(1);
    pat->text.assign(line);
    pat->prefix = simple_length(pat->text);
    if (pat->no_dir && pat->text.size() > 1 && pat->text.front() == '*' &&
        simple_length(std::string_view(pat->text).substr(1)) == pat->text.size() - 1)
        pat->ends_with = true;
    return pat;
}

}  // namespace orvik::fs
