#include "glob.h"

#include <re2/re2.h>

#include <cctype>
#include <string>

#include "orvik/common/utf.h"

namespace orvik::fs {

namespace {

// Bytes at or above 0x80 pass through unescaped so multibyte UTF-8 sequences stay intact. Every
// other ASCII byte except letters, digits, "_" and "/" gets a backslash, so "." becomes "\." and
// "," becomes "\,".
void append_literal(std::string& re, std::string_view bytes) {
    for (char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80 || (std::isalnum(u) != 0) || c == '_' || c == '/') {
            re.push_back(c);
        } else {
            re.push_back('\\');
            re.push_back(c);
        }
    }
}

// Length of the UTF-8 sequence that starts with lead (the pattern is valid UTF-8).
std::size_t seq_len(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    return 2;
}

// Inside an RE2 class, backslash, brackets, "^" and "-" would be read as syntax, so a single-byte
// character among them is escaped; multibyte characters go in unchanged.
void append_class_char(std::string& re, std::string_view ch) {
    if (ch.size() == 1) {
        const char c = ch[0];
        if (c == '\\' || c == ']' || c == '[' || c == '^' || c == '-') re.push_back('\\');
    }
    re.append(ch);
}

// Compares only the first code point of each operand, as decoded by utf::next_code_point; each
// class endpoint passed here holds one character.
bool utf_less(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    return utf::next_code_point(a, i) < utf::next_code_point(b, j);
}

// Translates a glob into an RE2 pattern; false when it does not compile.
bool translate(std::string_view g, std::string& re) {
    // alt_empty and group_at_start are stacks holding one byte per open brace, pushed at "{" and
    // popped at "}", so their back is always the innermost group.
    std::size_t depth = 0;  // open "{"
    // For each open "{": whether the current alternative is still empty.
    std::string alt_empty;
    // For each open "{": whether it starts a path component.
    std::string group_at_start;
    std::size_t i = 0;
    // Only the innermost group's current alternative is flagged; after a "}" this marks the
    // enclosing alternative, since the closed group counts as content there.
    auto mark_nonempty = [&] {
        if (!alt_empty.empty()) alt_empty.back() = 0;
    };
    auto is_separator = [](char ch) { return ch == '/' || ch == '\\'; };
    // Whether g[k] is the first character of a path component.
    auto component_start = [&](std::size_t k) {
        if (k == 0 || is_separator(g[k - 1])) return true;
        if (depth > 0 && (g[k - 1] == '{' || g[k - 1] == ',')) return group_at_start.back() != 0;
        return false;
    };
    while (i < g.size()) {
        const char c = g[i];
        switch (c) {
            case '*': {
                std::size_t end = i;
                while (end < g.size() && g[end] == '*') ++end;
                // "**/" as a whole component stands for zero or more folders;
                // any other run of stars matches anything, "/" included.
                if (end - i == 2 && component_start(i) && end < g.size() && is_separator(g[end])) {
                    // "**/**/" is one "**/": a long run of them costs no more.
                    constexpr std::string_view any_folders = "(?:.*/)?";
                    if (!std::string_view(re).ends_with(any_folders)) re += any_folders;
                    i = end + 1;
                } else {
                    re += ".*";
                    i = end;
                }
                mark_nonempty();
                continue;
            }
            case '?':
                // With dot_nl set, "." matches any single character, "/" and newline included.
                re += ".";
                ++i;
                mark_nonempty();
                continue;
            case '\\':
                // A backslash never escapes anything; it emits "/", so "a\b" matches "a/b".
                re += "/";
                ++i;
                mark_nonempty();
                continue;
            case '[': {
                std::size_t j = i + 1;
                bool negated = false;
                if (j < g.size() && (g[j] == '!' || g[j] == '^')) {
                    negated = true;
                    ++j;
                }
                std::string cls = negated ? "[^" : "[";
                bool first = true;
                bool closed = false;
                while (j < g.size()) {
                    // A "]" directly after "[" or "[!" is taken as a member, so "[]a]" holds "]"
                    // and "a"; any later "]" closes the class.
                    if (g[j] == ']' && !first) {
                        closed = true;
                        ++j;
                        break;
                    }
                    first = false;
                    auto take = [&](std::size_t k) -> std::string {
                        if (g[k] == '\\') return "/";
                        return std::string(g.substr(k, seq_len(static_cast<unsigned char>(g[k]))));
                    };
                    // A "-" is literal when it is last before "]", as in "[a-]". In "[a-" nothing
                    // follows, so "-" is literal, the loop ends unclosed and the glob is refused.
                    std::string lo = take(j);
                    std::size_t len = g[j] == '\\' ? 1 : lo.size();
                    // A range: "a-z", unless "-" is last before "]".
                    if (j + len + 1 < g.size() && g[j + len] == '-' && g[j + len + 1] != ']') {
                        const std::size_t k = j + len + 1;
                        std::string hi = take(k);
                        const std::size_t hlen = g[k] == '\\' ? 1 : hi.size();
                        // A reversed range matches nothing in RE2's eyes: refuse it instead.
                        if (utf_less(hi, lo)) return false;
                        append_class_char(cls, lo);
                        cls.push_back('-');
                        append_class_char(cls, hi);
                        j = k + hlen;
                    } else {
                        append_class_char(cls, lo);
                        j += len;
                    }
                }
                // A class without its closing "]", such as "[ab", refuses the whole glob.
                if (!closed) return false;
                cls.push_back(']');
                re += cls;
                i = j;
                mark_nonempty();
                continue;
            }
            case '{':
                group_at_start.push_back(component_start(i) ? 1 : 0);
                re += "(?:";
                ++depth;
                alt_empty.push_back(1);
                ++i;
                continue;
            case ',':
                if (depth > 0) {
                    // An empty alternative refuses the glob, so "{,a}", "{a,}" and "{}" all fail
                    // here or at "}".
                    if (alt_empty.back()) return false;
                    re += "|";
                    alt_empty.back() = 1;
                    ++i;
                    continue;
                }
                // Outside braces, "," and "}" fall through to the literal path below, becoming
                // "\," and "\}".
                break;
            case '}':
                if (depth > 0) {
                    if (alt_empty.back()) return false;
                    re += ")";
                    --depth;
                    alt_empty.pop_back();
                    group_at_start.pop_back();
                    ++i;
                    mark_nonempty();
                    continue;
                }
                break;
            default: break;
        }
        // Any other character is copied as one whole UTF-8 sequence, escaped where needed.
        const std::size_t n = seq_len(static_cast<unsigned char>(c));
        append_literal(re, g.substr(i, n));
        i += n;
        mark_nonempty();
    }
    // An unclosed "{" leaves depth above zero, so "{a,b" is refused.
    return depth == 0;
}

}  // namespace

std::optional<Glob> Glob::compile(std::string_view pattern) {
    std::string re;
    // The reserve is only a size hint; a longer translation just grows the string.
    re.reserve(pattern.size() * 2 + 8);
    if (!translate(pattern, re)) return std::nullopt;
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingUTF8);
    opts.set_case_sensitive(true);
    // dot_nl lets "." from "?" and "*" match a newline byte in a file name too.
    opts.set_dot_nl(true);
    // With logging off, a bad pattern is reported only through ok() and the empty optional.
    opts.set_log_errors(false);
    auto compiled = std::make_unique<RE2>(re, opts);
    if (!compiled->ok()) return std::nullopt;
    Glob g;
    g.re_ = std::move(compiled);
    return g;
}

// FullMatch anchors both ends, so "*.c" (".*\.c") matches "src/a.c", since the star spans "/", but
// not "a.cpp".
bool Glob::matches(std::string_view path) const { return RE2::FullMatch(path, *re_); }

// These are defined here, where RE2 is complete, because unique_ptr needs the full type to delete
// it; the header only forward-declares RE2.
Glob::Glob(Glob&&) noexcept = default;
Glob& Glob::operator=(Glob&&) noexcept = default;
Glob::~Glob() = default;

}  // namespace orvik::fs
