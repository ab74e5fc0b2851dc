/*
 * Compiles git-style wildcards into a bit-parallel automaton, and ignore-file lines into
 * IgnorePattern. tokenize, using parse_class for brackets, turns a pattern into Tokens that each
 * hold a 256-bit byte set. The Wildcard constructor makes token i into state i, adds final_ as the
 * state past the last token, and groups bytes into classes that share step and stay masks. matches
 * advances a state set one text byte at a time, running close_over after each byte.
 * compile_ignore_line builds a Wildcard only for lines that hold wildcards.
 */
#include "ignore_pattern.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace orvik::fs {

namespace {

using uchar = unsigned char;
// Names and patterns never hold a NUL byte, so the end reads as NUL.
inline uchar at(const uchar* p, const uchar* e) { return p < e ? *p : 0; }

bool is_glob_special(uchar c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

// Only ASCII bytes belong to a class: each ctype test is capped below 128, so bytes 128–255 never
// match. An unknown name yields false.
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

// One step of a compiled pattern: one byte of a set, or a star that takes any
// number of bytes of its set.
struct Token {
    std::uint64_t set[4] = {};
    bool star = false;
    // Takes no byte and leads to the next step or past the two after it: the
    // entry of "**/", which may match no folder at all.
    bool gate = false;
    void add(uchar c) { set[c >> 6] |= std::uint64_t{1} << (c & 63); }
    void drop(uchar c) { set[c >> 6] &= ~(std::uint64_t{1} << (c & 63)); }
    bool has(uchar c) const { return ((set[c >> 6] >> (c & 63)) & 1) != 0; }
    void fill() {
        for (auto& w : set) w = ~std::uint64_t{0};
    }
};

// Reads one "[...]" class starting at p (just past "["); false when it is
// malformed, which makes the pattern match nothing.
bool parse_class(const uchar*& p, const uchar* pe, Token& tok) {
    uchar p_ch = at(p, pe);
    if (p_ch == '^') p_ch = '!';
    const bool negated = p_ch == '!';
    if (negated) {
        ++p;
        p_ch = at(p, pe);
    }
    uchar prev_ch = 0;
    // A do-while, so a "]" right after "[" or "[!" is a member rather than the end: "[]a]" holds
    // "]" and "a".
    do {
        if (p_ch == 0) return false;
        if (p_ch == '\\') {
            ++p;
            p_ch = at(p, pe);
            if (p_ch == 0) return false;
            tok.add(p_ch);
        } else if (p_ch == '-' && prev_ch != 0 && at(p + 1, pe) != 0 && at(p + 1, pe) != ']') {
            ++p;
            p_ch = *p;
            if (p_ch == '\\') {
                ++p;
                p_ch = at(p, pe);
                if (p_ch == 0) return false;
            }
            // prev_ch was already added on its own, so a reversed range such as "[z-a]" adds
            // nothing and holds only "z".
            for (unsigned c = prev_ch; c <= p_ch; ++c) tok.add(static_cast<uchar>(c));
            p_ch = 0;  // a range does not start another range
        } else if (p_ch == '[' && at(p + 1, pe) == ':') {
            const uchar* s = p + 2;
            const uchar* q = s;
            while (at(q, pe) != 0 && *q != ']') ++q;
            if (at(q, pe) == 0) return false;
            // For "[[:digit:]]", s points at "d" and q stops at the first "]"; len counts "digit"
            // without the closing ":".
            const std::ptrdiff_t len = q - s - 1;
            if (len < 0 || q[-1] != ':') {
                // No ":]": an ordinary "[" in the set.
                p_ch = '[';
                tok.add(p_ch);
            } else {
                std::string_view name(reinterpret_cast<const char*>(s), static_cast<std::size_t>(len));
                // A well-formed but unknown name such as "[[:foo:]]" makes the whole pattern never
                // match.
                if (!is_class_name(name)) return false;
                for (unsigned c = 1; c < 256; ++c)
                    if (class_matches(name, static_cast<uchar>(c))) tok.add(static_cast<uchar>(c));
                p = q;
                p_ch = 0;
            }
        } else {
            tok.add(p_ch);
        }
        prev_ch = p_ch;
        ++p;
        p_ch = at(p, pe);
    } while (p_ch != ']');
    ++p;
    // Negation flips all 256 bits, NUL and "/" included; tokenize drops "/" again under pathname,
    // and matches never advances on NUL.
    if (negated)
        for (auto& w : tok.set) w = ~w;
    return true;
}

// The steps of a pattern; false when it can match nothing.
bool tokenize(const uchar* pb, const uchar* pe, bool pathname, std::vector<Token>& out) {
    for (const uchar* p = pb; p < pe;) {
        Token tok;
        switch (*p) {
            case '\\':
                // Literal match with the next character; a trailing backslash never matches.
                if (p + 1 >= pe) return false;
                tok.add(p[1]);
                p += 2;
                break;
            case '?':
                tok.fill();
                ++p;
                if (pathname) tok.drop('/');
                break;
            case '[':
                ++p;
                if (!parse_class(p, pe, tok)) return false;
                // With pathname, no class matches "/", whatever it lists.
                if (pathname) tok.drop('/');
                break;
            case '*': {
                bool match_slash = !pathname;
                bool gate = false;
                if (at(p + 1, pe) == '*') {
                    const uchar* prev_p = p - 1;
                    while (at(p, pe) == '*') ++p;
                    if (pathname && (prev_p < pb || *prev_p == '/') &&
                        (p >= pe || *p == '/' || (*p == '\\' && at(p + 1, pe) == '/'))) {
                        match_slash = true;
                        gate = p < pe && *p == '/';
                    } else {
                        match_slash = !pathname;
                    }
                } else {
                    ++p;
                }
                tok.star = true;
                tok.fill();
                if (!match_slash) tok.drop('/');
                if (gate) {
                    // "**/**/" matches what one "**/" matches.
                    if (out.size() >= 3 && out[out.size() - 3].gate) {
                        ++p;
                        continue;
                    }
                    Token entry;
                    entry.gate = true;
                    // The entry goes before its star, so from entry i the star is i+1 and the
                    // state past the "/" is i+3, the two offsets close_over shifts by.
                    out.push_back(entry);
                }
                out.push_back(tok);
                continue;
            }
            default:
                tok.add(*p);
                ++p;
                break;
        }
        out.push_back(tok);
    }
    return true;
}

void set_bit(std::uint64_t* w, std::size_t i) { w[i >> 6] |= std::uint64_t{1} << (i & 63); }
bool get_bit(const std::uint64_t* w, std::size_t i) { return ((w[i >> 6] >> (i & 63)) & 1) != 0; }

// Adds the states reached without a byte: past a star, which may match
// nothing, and from the entry of "**/" to its star or past its "/".
void close_over(std::uint64_t* s, const std::uint64_t* star, const std::uint64_t* gate, std::size_t words) {
    // Stars never follow stars, and an entry leads at most to a star, so an
    // entry pass and then a star pass reach every state.
    std::uint64_t carry1 = 0, carry3 = 0;
    for (std::size_t i = 0; i < words; ++i) {
        const std::uint64_t src = s[i] & gate[i];
        s[i] |= (src << 1) | (src << 3) | carry1 | carry3;
        // carry1 takes bit 63 of a word to bit 0 of the next, and carry3 takes bits 61–63 to bits
        // 0–2, so shifts cross word boundaries.
        carry1 = src >> 63;
        carry3 = src >> 61;
    }
    // The entry pass ran first, so any star it reached is already set when the forward star pass
    // visits its word.
    carry1 = 0;
    for (std::size_t i = 0; i < words; ++i) {
        const std::uint64_t src = s[i] & star[i];
        s[i] |= (src << 1) | carry1;
        carry1 = src >> 63;
    }
}

std::size_t simple_length(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i)
        if (is_glob_special(static_cast<uchar>(s[i]))) return i;
    return s.size();
}

// Trailing spaces go unless a backslash escapes them.
std::string_view trim_trailing_spaces(std::string_view s) {
    // Tracks where the last run of spaces began; any other byte ends the run, and a backslash also
    // skips the next byte, so an escaped space never starts one. "a  " keeps "a".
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

}  // namespace

Wildcard::Wildcard(std::string_view pattern, bool pathname) {
    never_ = false;
    auto* pb = reinterpret_cast<const uchar*>(pattern.data());
    std::vector<Token> toks;
    // A trailing backslash or a malformed class leaves never_ set, so matches returns false at
    // once.
    if (!tokenize(pb, pb + pattern.size(), pathname, toks)) {
        never_ = true;
        return;
    }
    // States run from 0 to final_, which needs final_ + 1 bits: 63 tokens fit in one word, and 64
    // tokens need two.
    final_ = toks.size();
    words_ = final_ / 64 + 1;
    star_.assign(words_, 0);
    gate_.assign(words_, 0);
    for (std::size_t i = 0; i < toks.size(); ++i) {
        if (toks[i].star) set_bit(star_.data(), i);
        if (toks[i].gate) set_bit(gate_.data(), i);
    }
    // Bytes that every step treats alike share one class and its masks.
    std::vector<std::uint64_t> step(words_), stay(words_);
    std::size_t classes = 0;
    // Byte 0 keeps empty masks, so a NUL in the text ends any match. For "a*b" under pathname
    // there are four classes: NUL together with "/", then "a", then "b", then every other byte.
    for (unsigned c = 0; c < 256; ++c) {
        std::fill(step.begin(), step.end(), 0);
        std::fill(stay.begin(), stay.end(), 0);
        if (c != 0)
            for (std::size_t i = 0; i < toks.size(); ++i) {
                if (!toks[i].has(static_cast<uchar>(c))) continue;
                // A star token keeps its state on a member byte; any other token moves its state
                // on by one.
                set_bit(toks[i].star ? stay.data() : step.data(), i);
            }
        std::size_t k = 0;
        for (; k < classes; ++k)
            if (std::equal(step.begin(), step.end(),
                           step_.begin() + static_cast<std::ptrdiff_t>(k * words_)) &&
                std::equal(stay.begin(), stay.end(), stay_.begin() + static_cast<std::ptrdiff_t>(k * words_)))
                break;
        if (k == classes) {
            step_.insert(step_.end(), step.begin(), step.end());
            stay_.insert(stay_.end(), stay.begin(), stay.end());
            ++classes;
        }
        byte_class_[c] = static_cast<std::uint8_t>(k);
    }
}

bool Wildcard::matches(std::string_view text) const {
    if (never_) return false;
    // Up to four words (256 states) live on the stack, and longer patterns use the heap; cur and
    // next are two halves of one buffer.
    constexpr std::size_t INLINE_WORDS = 4;
    std::uint64_t inline_buf[2 * INLINE_WORDS];
    std::vector<std::uint64_t> heap;
    std::uint64_t* cur = inline_buf;
    if (words_ > INLINE_WORDS) {
        heap.resize(2 * words_);
        cur = heap.data();
    }
    std::uint64_t* next = cur + words_;
    std::fill(cur, cur + words_, 0);
    // Start in state 0, closed over so that leading stars and entries are already passed.
    cur[0] = 1;
    close_over(cur, star_.data(), gate_.data(), words_);
    // "a*b" on "axb": {0}, then "a" gives {1,2} after closure, "x" keeps {1,2}, and "b" gives
    // {1,2,3}, where 3 is final_, so the match succeeds.
    for (const char ch : text) {
        const std::size_t off = std::size_t{byte_class_[static_cast<uchar>(ch)]} * words_;
        const std::uint64_t* step = step_.data() + off;
        const std::uint64_t* stay = stay_.data() + off;
        std::uint64_t carry = 0, any = 0;
        for (std::size_t i = 0; i < words_; ++i) {
            const std::uint64_t moved = cur[i] & step[i];
            next[i] = (moved << 1) | carry | (cur[i] & stay[i]);
            carry = moved >> 63;
            any |= next[i];
        }
        // Once no state is left, no later byte can revive one.
        if (any == 0) return false;
        close_over(next, star_.data(), gate_.data(), words_);
        std::swap(cur, next);
    }
    return get_bit(cur, final_);
}

bool wildmatch(std::string_view pattern, std::string_view text, bool pathname) {
    return Wildcard(pattern, pathname).matches(text);
}

std::shared_ptr<const IgnorePattern> compile_ignore_line(std::string_view line) {
    // Only a "#" in the first byte starts a comment.
    if (line.empty() || line.front() == '#') return nullptr;
    line = trim_trailing_spaces(line);
    if (line.empty()) return nullptr;
    auto pat = std::make_shared<IgnorePattern>();
    if (line.front() == '!') {
        pat->negative = true;
        line.remove_prefix(1);
    }
    // "build/" matches only folders, and since it has no other "/", it matches a folder named
    // "build" at any depth.
    if (!line.empty() && line.back() == '/') {
        pat->must_be_dir = true;
        line.remove_suffix(1);
    }
    // Any inner or leading "/" anchors the pattern: "/build" and "a/b" are tested against the
    // whole relative path, with the leading "/" dropped.
    pat->no_dir = line.find('/') == std::string_view::npos;
    if (!pat->no_dir && line.front() == '/') line.remove_prefix(1);
    pat->text.assign(line);
    pat->prefix = simple_length(pat->text);
    // "*.log" is a star followed by a plain tail, and it is tested as a suffix of the last
    // component.
    if (pat->no_dir && pat->text.size() > 1 && pat->text.front() == '*' &&
        simple_length(std::string_view(pat->text).substr(1)) == pat->text.size() - 1)
        pat->ends_with = true;
    // Lines of plain names and "*.ext" lines, most of any file, need no states.
    const bool plain = pat->prefix == pat->text.size() || (pat->no_dir && pat->ends_with);
    if (!plain) {
        const std::string_view wild =
            pat->no_dir ? std::string_view(pat->text) : std::string_view(pat->text).substr(pat->prefix);
        pat->wild = Wildcard(wild, !pat->no_dir);
    }
    return pat;
}

}  // namespace orvik::fs
