/*
 * Implements git-style ignore rules: a wildmatch engine, parsing of ignore-file text into Pattern
 * records, and two matchers built on them. GitignoreMatcher checks a fixed list of rule files;
 * IgnoreContext is an immutable chain of layers that a walk extends per folder through child,
 * sharing the parent's layers through shared pointers and copying only the list heads. Each lookup
 * goes from the newest pattern, file or layer back to the oldest and the first decisive answer
 * wins, so later and deeper rules override earlier ones.
 */
#include "gitignore.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orvik/platform/file_ops.h"
#include "orvik/platform/unique_fd.h"

namespace orvik::fs {

// ---- wildmatch ------------------------------------------------------------------
// git's pattern language: "*" and "?" stop at "/" when matching a path, "**"
// between separators spans folders, "[...]" classes with ranges, "!" or "^"
// negation and POSIX names, and a backslash escapes the next character.
namespace {

using uchar = unsigned char;
// WM_ABORT_ALL means the text ran out, so no later start for any enclosing star can help;
// WM_ABORT_TO_STARSTAR means a single star met a slash, so only an enclosing "**" may retry
// further on.
enum : int { WM_MATCH = 0, WM_NOMATCH = 1, WM_ABORT_ALL = -1, WM_ABORT_TO_STARSTAR = -2 };

struct Span {
    const uchar* b;
    const uchar* e;
};
// Names and patterns never hold a NUL byte, so the end reads as NUL.
inline uchar at(const uchar* p, const uchar* e) { return p < e ? *p : 0; }

bool is_glob_special(uchar c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

bool class_matches(std::string_view name, uchar c) {
    // Each class stays within ASCII: the c < 128 tests keep locale-dependent answers for high
    // bytes out, so a byte such as 0xE9 never counts as alpha.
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

// Walks pattern and text in step, one character each per turn; pb is the pattern's start, used to
// look behind a "**", and pathname makes "/" a boundary that "?", "*" and classes do not cross.
int dowild(const uchar* p, const uchar* pb, const uchar* pe, const uchar* t, const uchar* te, bool pathname) {
    for (; p < pe; ++p, ++t) {
        uchar p_ch = *p;
        uchar t_ch = at(t, te);
        // Text used up while a non-star remains aborts everything: "ab" against "a" stops at "b".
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
                    // prev_p is the character before the stars, or before pb when they open the
                    // pattern.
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
                    auto* slash = static_cast<const uchar*>(std::memchr(t, '/', static_cast<std::size_t>(te - t)));
                    if (slash == nullptr) return WM_NOMATCH;
                    t = slash;
                    break;  // the loop steps over both slashes
                }
                // Tries each text position as the end of the star's share; before recursing it
                // skips ahead to the next place the following literal occurs, which saves calls on
                // long names.
                while (true) {
                    if (t_ch == 0) break;
                    if (!is_glob_special(*p)) {
                        // The text up to the next literal belongs to the star.
                        const uchar lit = *p;
                        while ((t_ch = at(t, te)) != 0 && (match_slash || t_ch != '/')) {
                            if (t_ch == lit) break;
                            ++t;
                        }
                        // The literal does not occur in what the star may cover, so no later start
                        // can match.
                        if (t_ch != lit) return WM_NOMATCH;
                    }
                    const int matched = dowild(p, pb, pe, t, te, pathname);
                    if (matched != WM_NOMATCH) {
                        // A plain star passes every answer up; a "**" swallows
                        // WM_ABORT_TO_STARSTAR from an inner star and keeps moving.
                        if (!match_slash || matched != WM_ABORT_TO_STARSTAR) return matched;
                    } else if (!match_slash && t_ch == '/') {
                        // A single star whose share would have to cross this slash gives up to the
                        // nearest "**".
                        return WM_ABORT_TO_STARSTAR;
                    }
                    ++t;
                    t_ch = at(t, te);
                }
                // The text ran out without a match.
                return WM_ABORT_ALL;
            }
            case '[': {
                ++p;
                p_ch = at(p, pe);
                // A leading "^" negates like "!".
                if (p_ch == '^') p_ch = '!';
                const bool negated = p_ch == '!';
                if (negated) {
                    ++p;
                    p_ch = at(p, pe);
                }
                uchar prev_ch = 0;
                bool matched = false;
                do {
                    // A class with no closing "]" aborts the whole match.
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
                        // len is the class name's length: in "[:digit:]" s starts at "d", q stops
                        // at "]", and len is 5.
                        const std::ptrdiff_t len = q - s - 1;
                        if (len < 0 || q[-1] != ':') {
                            // No ":]": an ordinary "[" in the set.
                            p_ch = '[';
                            if (t_ch == p_ch) matched = true;
                        } else {
                            std::string_view name(reinterpret_cast<const char*>(s), static_cast<std::size_t>(len));
                            // An unknown name such as "[:foo:]" aborts the match.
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
                // In path mode a class never matches "/", even a negated one.
                if (matched == negated || (pathname && t_ch == '/')) return WM_NOMATCH;
                continue;
            }
        }
    }
    // Pattern used up: any leftover text means no match.
    return t < te ? WM_NOMATCH : WM_MATCH;
}

bool wildmatch(std::string_view pattern, std::string_view text, bool pathname) {
    auto* pb = reinterpret_cast<const uchar*>(pattern.data());
    auto* tb = reinterpret_cast<const uchar*>(text.data());
    // Both abort codes count as no match here.
    return dowild(pb, pb, pb + pattern.size(), tb, tb + text.size(), pathname) == WM_MATCH;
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

// Limit on runs of stars per line; lines above it are dropped by parse.
constexpr std::size_t MAX_STAR_RUNS = 256;

// Counts runs, not stars: "a**b*" has 2.
std::size_t star_runs(std::string_view s) {
    std::size_t runs = 0;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] == '*' && (i == 0 || s[i - 1] != '*')) ++runs;
    return runs;
}

}  // namespace

struct Gitignore::Pattern {
    std::string text;          // without "!", trailing "/" and, for paths, leading "/"
    // Set by a leading "!": a match re-includes instead of ignoring.
    bool negative = false;
    // Set by a trailing "/": only folders match.
    bool must_be_dir = false;
    bool no_dir = false;       // no "/": matched against the last component only
    bool ends_with = false;    // "*" followed by a plain literal
    std::size_t prefix = 0;    // length of the leading plain literal

    // Three fast paths come before wildmatch: an exact basename, a basename suffix, and a literal
    // prefix compared directly.
    bool matches(std::string_view rel, std::string_view base, bool is_dir) const {
        if (must_be_dir && !is_dir) return false;
        if (no_dir) {
            // No special characters at all: "build" is an exact compare of the last component.
            if (prefix == text.size()) return base == text;
            if (ends_with) {
                const std::string_view tail(text.data() + 1, text.size() - 1);
                // "*.log" compares only the suffix ".log", so the star may cover any start of the
                // basename, even an empty one.
                return base.size() >= tail.size() && base.substr(base.size() - tail.size()) == tail;
            }
            // pathname off is enough here because base holds no "/".
            return wildmatch(text, base, false);
        }
        std::string_view pat = text;
        std::string_view name = rel;
        if (prefix > 0) {
            if (prefix > name.size() || name.compare(0, prefix, pat.substr(0, prefix)) != 0) return false;
            pat.remove_prefix(prefix);
            name.remove_prefix(prefix);
            // An all-literal pattern equal to the path matches without wildmatch.
            if (pat.empty() && name.empty()) return true;
        }
        return wildmatch(pat, name, true);
    }
};

Gitignore Gitignore::parse(std::string_view text) {
    Gitignore out;
    // git skips a UTF-8 byte-order mark at the start of the file.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        // Splits on "\n"; the last line needs no break, and pos ends past the text.
        std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? text.size() : end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A NUL ends the line for git, which keeps patterns as C strings.
        if (auto nul = line.find('\0'); nul != std::string_view::npos) line = line.substr(0, nul);
        // Blank lines and "#" comments are skipped before trimming, so a line of spaces is dropped
        // only after the trim.
        if (line.empty() || line.front() == '#') continue;
        line = trim_trailing_spaces(line);
        if (line.empty()) continue;
        // Matching recurses once per run of stars; a line with absurdly many
        // would exhaust a host thread's stack, so it is left out.
        if (star_runs(line) > MAX_STAR_RUNS) continue;
        auto pat = std::make_shared<Pattern>();
        // The "!" is taken off before the trailing "/", so "!logs/" is a negated folder-only rule.
        if (line.front() == '!') {
            pat->negative = true;
            line.remove_prefix(1);
        }
        if (!line.empty() && line.back() == '/') {
            pat->must_be_dir = true;
            line.remove_suffix(1);
        }
        // no_dir is judged after the trailing "/" goes, so "build/" still matches any folder named
        // build at any depth.
        pat->no_dir = line.find('/') == std::string_view::npos;
        // A leading "/" anchors the rule to this file's folder and is dropped, since paths here
        // carry none; "/foo" then matches only "foo", not "a/foo".
        if (!pat->no_dir && line.front() == '/') line.remove_prefix(1);
        pat->text.assign(line);
        pat->prefix = simple_length(pat->text);
        // "*" alone is left out by the size test, so ends_with needs at least one literal after
        // the star.
        if (pat->no_dir && pat->text.size() > 1 && pat->text.front() == '*' &&
            simple_length(std::string_view(pat->text).substr(1)) == pat->text.size() - 1)
            pat->ends_with = true;
        out.patterns_.push_back(std::move(pat));
    }
    return out;
}

namespace {
std::optional<std::string> read_small_file(int fd) {
    struct stat st;
    // Anything but a regular file, such as a FIFO or a folder, yields no rules.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // Text past MAX_IGNORE_FILE_BYTES is never read.
    const auto size = static_cast<std::size_t>(std::min<off_t>(st.st_size, MAX_IGNORE_FILE_BYTES));
    std::string data;
    if (!platform::fileio::read_up_to(fd, size, data, size)) return std::nullopt;
    return data;
}

std::optional<Gitignore> read_rules(int raw_fd) {
    // fd owns the descriptor and closes it on every return.
    const platform::UniqueFd fd(raw_fd);
    if (!fd) return std::nullopt;
    auto data = read_small_file(fd.get());
    if (!data) return std::nullopt;
    return Gitignore::parse(*data);
}

// O_NOFOLLOW refuses an ignore file that is a symlink; O_NONBLOCK keeps the open of a FIFO from
// waiting for a writer, and the regular-file check then refuses it.
constexpr int READ_FLAGS = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
}  // namespace

std::optional<Gitignore> Gitignore::read_file(const std::string& path) {
    return read_rules(::open(path.c_str(), READ_FLAGS));
}

std::optional<Gitignore> Gitignore::read_file_at(int dir_fd, const char* name) {
    return read_rules(::openat(dir_fd, name, READ_FLAGS));
}

IgnoreMatch Gitignore::matched(std::string_view rel, bool is_dir) const {
    if (patterns_.empty()) return IgnoreMatch::None;
    const auto slash = rel.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    // The last matching pattern decides: with "*.log" then "!keep.log", keep.log comes out
    // Whitelist.
    for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
        if ((*it)->matches(rel, base, is_dir)) return (*it)->negative ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
    }
    return IgnoreMatch::None;
}

// ---- matcher of given files ---------------------------------------------------------
void GitignoreMatcher::add(Gitignore rules) {
    // Empty rule sets are not stored, so empty() means no rule at all.
    if (!rules.empty()) files_.push_back(std::move(rules));
}

bool GitignoreMatcher::add_file(const std::string& path) {
    auto rules = Gitignore::read_file(path);
    // An unreadable or non-regular file adds nothing and reports false.
    if (!rules) return false;
    add(std::move(*rules));
    return true;
}

bool GitignoreMatcher::empty() const noexcept { return files_.empty(); }

IgnoreMatch GitignoreMatcher::matched(std::string_view rel, bool is_dir) const {
    // Later files win: the first one with a decisive answer, checked from the end, gives the
    // result.
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
        auto m = it->matched(rel, is_dir);
        if (m != IgnoreMatch::None) return m;
    }
    return IgnoreMatch::None;
}

bool GitignoreMatcher::ignored_path_or_parents(std::string_view rel, bool is_dir) const {
    if (files_.empty()) return false;
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    // Each parent folder is checked as a folder first: for "a/b/c.txt", "a" and "a/b" are tried,
    // and an ignored parent ignores the path even if a later rule would whitelist it.
    for (std::size_t i = rel.find('/'); i != std::string_view::npos; i = rel.find('/', i + 1)) {
        if (i > 0 && matched(rel.substr(0, i), true) == IgnoreMatch::Ignore) return true;
    }
    return !rel.empty() && matched(rel, is_dir) == IgnoreMatch::Ignore;
}

// ---- walk contexts ------------------------------------------------------------------
unsigned ignore_file_flag(std::string_view name) noexcept {
    // Names shorter than 4 bytes or not starting with a dot skip the string compares.
    if (name.size() < 4 || name[0] != '.') return 0;
    if (name == GITIGNORE_NAME) return HAS_GITIGNORE;
    if (name == IGNORE_NAME) return HAS_IGNORE;
    if (name == ORVIKIGNORE_NAME) return HAS_ORVIKIGNORE;
    if (name == GIT_DIR_NAME) return HAS_GIT_DIR;
    return 0;
}

struct IgnoreContext::Layer {
    Gitignore rules;
    // In the tree: strip "<base>/" from the entry's path. Above the root:
    // put "<prefix>" (the root's path below this folder, with a "/") in front.
    std::string base;
    std::string above_prefix;
    bool above = false;
    LayerPtr next;

    IgnoreMatch matched(std::string_view rel, bool is_dir) const {
        // For a layer at /home with root /home/u/p, "src/a.c" becomes "u/p/src/a.c", and the root
        // itself (empty rel) becomes "u/p" once the trailing slash goes.
        if (above) {
            std::string path = above_prefix;
            if (rel.empty()) path.pop_back();
            else path.append(rel);
            return rules.matched(path, is_dir);
        }
        // In-tree layers see only entries below their folder: with base "src", "src/a.c" is
        // checked as "a.c" and "srcx/a" gets None.
        if (!base.empty()) {
            if (rel.size() <= base.size() || rel.compare(0, base.size(), base) != 0 || rel[base.size()] != '/')
                return IgnoreMatch::None;
            rel.remove_prefix(base.size() + 1);
        }
        return rules.matched(rel, is_dir);
    }
};

struct IgnoreContextBuilder {
    std::shared_ptr<IgnoreContext> ctx;
    bool added = false;

    // Copying the head pointers shares every parent layer; new layers go in front of them.
    explicit IgnoreContextBuilder(const IgnoreContext* from) : ctx(std::make_shared<IgnoreContext>()) {
        if (from != nullptr) {
            for (int k = 0; k < IgnoreContext::KIND_COUNT; ++k) ctx->heads_[k] = from->heads_[k];
            ctx->any_ = from->any_;
        }
    }
    void push(IgnoreContext::Kind kind, std::optional<Gitignore> rules, std::string_view base, bool above,
              std::string_view above_prefix) {
        // A missing, unreadable or empty file adds no layer.
        if (!rules || rules->empty()) return;
        auto layer = std::make_shared<IgnoreContext::Layer>();
        layer->rules = std::move(*rules);
        layer->base.assign(base);
        layer->above = above;
        layer->above_prefix.assign(above_prefix);
        // New layer in front, so within a kind the deepest folder is consulted first.
        layer->next = ctx->heads_[kind];
        ctx->heads_[kind] = std::move(layer);
        ctx->any_ = true;
        added = true;
    }
    // Reads the ignore files of one folder, open as dir_fd.
    void read_folder(int dir_fd, unsigned flags, std::string_view base, bool above, std::string_view above_prefix) {
        if (flags & HAS_GIT_DIR) {
            platform::UniqueFd git(::openat(dir_fd, ".git", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (git) {
                const platform::UniqueFd info(
                    ::openat(git.get(), "info", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                // The .git folder is closed once info is open; both opens refuse symlinks.
                git.reset();
                if (info)
                    push(IgnoreContext::KIND_EXCLUDE, Gitignore::read_file_at(info.get(), "exclude"), base, above,
                         above_prefix);
            }
        }
        if (flags & HAS_GITIGNORE)
            push(IgnoreContext::KIND_GITIGNORE, Gitignore::read_file_at(dir_fd, ".gitignore"), base, above, above_prefix);
        if (flags & HAS_IGNORE)
            push(IgnoreContext::KIND_IGNORE, Gitignore::read_file_at(dir_fd, ".ignore"), base, above, above_prefix);
        if (flags & HAS_ORVIKIGNORE)
            push(IgnoreContext::KIND_ORVIKIGNORE, Gitignore::read_file_at(dir_fd, ".orvikignore"), base, above, above_prefix);
    }
};

IgnoreContext::Ptr IgnoreContext::none() {
    // One shared empty context, made on first use.
    static const Ptr empty = std::make_shared<IgnoreContext>();
    return empty;
}

IgnoreContext::Ptr IgnoreContext::for_root(const std::string& canonical_root) {
    IgnoreContextBuilder b(nullptr);
    constexpr unsigned ALL = HAS_GITIGNORE | HAS_IGNORE | HAS_ORVIKIGNORE | HAS_GIT_DIR;
    // Folders above the root, shallowest first, so deeper ones rank higher.
    // Each slash of the canonical root ends one of them ("/" for the first).
    const std::string_view root = canonical_root;
    // Example: for root "/a/b", folder "/" gets prefix "a/b/" and folder "/a" gets "b/"; the i + 1
    // < size test skips a trailing slash.
    for (std::size_t i = root.find('/'); i != std::string_view::npos && i + 1 < root.size(); i = root.find('/', i + 1)) {
        std::string folder = i == 0 ? std::string("/") : std::string(root.substr(0, i));
        std::string prefix(root.substr(i + 1));
        prefix.push_back('/');
        const platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // A folder that cannot be opened is skipped.
        if (fd) b.read_folder(fd.get(), ALL, "", true, prefix);
    }
    const platform::UniqueFd fd(::open(canonical_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) b.read_folder(fd.get(), ALL, "", false, "");
    return b.ctx;
}

IgnoreContext::Ptr IgnoreContext::child(std::string_view child_rel, int dir_fd, unsigned flags) const {
    // No ignore file in this folder: the parent's context is shared as is.
    if (flags == 0) return shared_from_this();
    IgnoreContextBuilder b(this);
    b.read_folder(dir_fd, flags, child_rel, false, "");
    // Files that were flagged but yielded no rules also leave the parent's context in use,
    // dropping the built copy.
    if (!b.added) return shared_from_this();
    return b.ctx;
}

IgnoreMatch IgnoreContext::matched(std::string_view rel, bool is_dir) const {
    if (!any_) return IgnoreMatch::None;
    // Kinds go from the highest index down and layers newest first; the first decisive answer
    // wins, so a whitelist in a higher kind overrides an ignore in a lower one.
    for (int k = KIND_COUNT - 1; k >= 0; --k) {
        for (const Layer* l = heads_[k].get(); l != nullptr; l = l->next.get()) {
            auto m = l->matched(rel, is_dir);
            if (m != IgnoreMatch::None) return m;
        }
    }
    return IgnoreMatch::None;
}

}  // namespace orvik::fs
