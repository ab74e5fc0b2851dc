/*
 * Rewrites a regular expression so that RE2 gives Perl classes and word boundaries their Unicode
 * meaning. Translator first splits the pattern into pieces: characters and classes, group openings
 * and closings, bars, quantifiers, anchors, flag settings and boundaries. While splitting, it
 * replaces \w, \d, \s and their negations with Unicode items, and rebuilds bracket classes that
 * hold a negated Perl class. run then pairs each group's opening and closing piece. With those
 * pairs, a boundary can look at the first or last character of a neighbouring group. A boundary
 * whose two sides are known becomes an empty test, an impossible class or a one-character test;
 * otherwise it is emitted as written.
 */
#include "unicode_classes.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "orvik/common/utf.h"

namespace orvik::fs {

namespace {

// Unicode's word characters: letters, letter numbers, marks, decimal digits,
// connector punctuation and the two joiners; and its white space.
constexpr std::string_view WORD_ITEMS = "\\p{L}\\p{Nl}\\p{M}\\p{Nd}\\p{Pc}\\x{200C}\\x{200D}";
// \d is mapped to decimal digits only, so it agrees with the Nd item inside WORD_ITEMS.
constexpr std::string_view DIGIT_ITEMS = "\\p{Nd}";
constexpr std::string_view SPACE_ITEMS = "\\t\\n\\x0B\\f\\r\\x{85}\\p{Z}";
// Matches no character: the range covers every code point, so its complement is empty.
constexpr std::string_view NEVER = "[^\\x00-\\x{10FFFF}]";

// For example, bracket("a", true) gives "[^a]". Items are pasted as they are, so they must already
// be valid class items.
std::string bracket(std::string_view items, bool negated) {
    return std::string(negated ? "[^" : "[") + std::string(items) + "]";
}
// A character that is not a word character and not a line break: a boundary
// test that takes the character beside it must stay on its line.
std::string non_word_on_line() { return "[^\\n" + std::string(WORD_ITEMS) + "]"; }

enum class Wordness : std::uint8_t { Word, NonWord, Unknown };

// Two equal answers stay as they are; any disagreement gives Unknown.
Wordness combine(Wordness a, Wordness b) { return a == b ? a : Wordness::Unknown; }

bool is_word_code_point(char32_t cp) {
    // Compiled once, on first use, from the same WORD_ITEMS used in translated patterns, so both
    // agree on which code points are word characters.
    static const RE2 word(bracket(WORD_ITEMS, false), RE2::Quiet);
    std::string ch;
    utf::append_utf8(ch, cp);
    // The code point is encoded back to UTF-8 because RE2 matches text, not numbers.
    return RE2::FullMatch(ch, word);
}

Wordness ascii_wordness(unsigned char c) {
    // In ASCII, only letters, digits and "_" are word characters; every other byte is non-word.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')
        return Wordness::Word;
    return Wordness::NonWord;
}

// Wordness of a property class "\p{...}" or "\pX" by its name.
Wordness property_wordness(std::string_view name, bool negated) {
    // A negated property holds both kinds (\P{L} holds digits and spaces), so its wordness cannot
    // be known.
    if (negated) return Wordness::Unknown;
    static constexpr std::string_view word[] = {"L",  "Lu", "Ll", "Lt", "Lm", "Lo", "Nl",
                                                "Nd", "M",  "Mn", "Mc", "Me", "Pc"};
    static constexpr std::string_view non_word[] = {"Z",  "Zs", "Zl", "Zp", "Pd", "Ps", "Pe", "Pi",
                                                    "Pf", "Po", "S",  "Sm", "Sc", "Sk", "So"};
    for (auto n : word)
        if (n == name) return Wordness::Word;
    for (auto n : non_word)
        if (n == name) return Wordness::NonWord;
    // Names in neither list, such as "N", "P" or script names, mix both kinds or are not judged,
    // so they are unknown.
    return Wordness::Unknown;
}

using Ranges = std::vector<std::pair<char32_t, char32_t>>;

// The code points that a one-character class matches, as ranges: every
// scalar value in order, scanned for runs of the class.
Ranges ranges_of(const std::string& cls, bool case_sensitive) {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingUTF8);
    opts.set_case_sensitive(case_sensitive);
    opts.set_dot_nl(true);
    opts.set_log_errors(false);
    // The class is wrapped in a repeated capture, so each FindAndConsume returns a maximal run of
    // consecutive matching code points.
    const RE2 re("(" + cls + "+)", opts);
    Ranges out;
    // A class RE2 rejects gives no ranges, which class_of turns into NEVER.
    if (!re.ok()) return out;
    std::string all;
    // All 1,112,064 scalar values encoded as UTF-8 take 4,388,736 bytes, so this single
    // reservation avoids regrowth.
    all.reserve(4400000);
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp)
        if (cp < 0xD800 || cp > 0xDFFF) utf::append_utf8(all, cp);
    re2::StringPiece input(all);
    re2::StringPiece run;
    while (RE2::FindAndConsume(&input, re, &run)) {
        // A run matched by "+" is never empty; stopping on an empty one still keeps the loop
        // finite.
        if (run.empty()) break;
        const std::string_view r(run.data(), run.size());
        std::size_t i = 0;
        // The first code point is decoded from the run's start, and the last one from the lead
        // byte found by stepping back over continuation bytes. Because surrogates are absent from
        // the input, a run can pass from U+D7FF to U+E000 and yield a range that spans them.
        const char32_t first = utf::next_code_point(r, i);
        std::size_t last = r.size() - 1;
        while (last > 0 && (static_cast<unsigned char>(r[last]) & 0xC0) == 0x80) --last;
        const char32_t final_cp = utf::next_code_point(r, last);
        out.emplace_back(first, final_cp);
    }
    return out;
}

// Both classes are closed under case folding, so one list serves either way.
const Ranges& word_ranges() {
    // The list is built once per process at the cost of one scan of every code point; space_ranges
    // does the same.
    static const Ranges r = ranges_of(bracket(WORD_ITEMS, false), true);
    return r;
}
const Ranges& space_ranges() {
    static const Ranges r = ranges_of(bracket(SPACE_ITEMS, false), true);
    return r;
}

// The input ranges must be sorted and disjoint, as ranges_of yields them. For example, {(0x30,
// 0x39)} gives {(0, 0x2F), (0x3A, 0x10FFFF)}.
Ranges complement(const Ranges& r) {
    Ranges out;
    char32_t next = 0;
    for (auto [lo, hi] : r) {
        if (lo > next) out.emplace_back(next, lo - 1);
        next = hi + 1;
    }
    // next passes 0x10FFFF only when the last range ends there, and then no tail range is added.
    if (next <= 0x10FFFF) out.emplace_back(next, 0x10FFFF);
    return out;
}

// A two-pointer merge of sorted ranges, advancing whichever range ends first. For example, {(0,
// 10)} with {(5, 20)} gives {(5, 10)}.
Ranges intersect(const Ranges& a, const Ranges& b) {
    Ranges out;
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const char32_t lo = std::max(a[i].first, b[j].first);
        const char32_t hi = std::min(a[i].second, b[j].second);
        if (lo <= hi) out.emplace_back(lo, hi);
        if (a[i].second < b[j].second)
            ++i;
        else
            ++j;
    }
    return out;
}

std::string class_of(const Ranges& r) {
    // An empty list becomes NEVER, a class that matches nothing.
    if (r.empty()) return std::string(NEVER);
    std::string out = "[";
    // The longest item, "\x{10FFFF}-\x{10FFFF}", is 21 bytes plus the terminator, so 32 bytes
    // suffice.
    char buf[32];
    auto add = [&](char32_t lo, char32_t hi) {
        // Each range is written as \x{LO}-\x{HI} in upper-case hexadecimal, even when LO equals
        // HI.
        std::snprintf(buf, sizeof buf, "\\x{%X}-\\x{%X}", static_cast<unsigned>(lo),
                      static_cast<unsigned>(hi));
        out += buf;
    };
    for (auto [lo, hi] : r) {
        // Surrogates are no characters of UTF-8 text; a range spanning them is split.
        if (hi < 0xD800 || lo > 0xDFFF) {
            add(lo, hi);
        } else {
            if (lo < 0xD800) add(lo, 0xD7FF);
            if (hi > 0xDFFF) add(0xE000, hi);
        }
    }
    return out + "]";
}

struct Piece {
    enum Kind : std::uint8_t {
        Char,
        Boundary,
        NotBoundary,
        StartAnchor,
        EndAnchor,
        Open,
        Close,
        Bar,
        Quant,
        Flags
    };
    Kind kind = Char;
    std::string text;
    // For a character test, whether every character it matches is a word character or every one is
    // not; other pieces keep Unknown.
    Wordness word = Wordness::Unknown;
    // Only quantifier pieces set this flag.
    bool may_be_empty = false;  // a quantifier that allows no repetition
    // The number of open groups around the piece; a bar at depth 0 separates whole alternatives of
    // the pattern.
    std::size_t depth = 0;      // of groups around the piece
};

// Used once per pattern: run consumes re_ into pieces_, pairs the groups, then emits the rewritten
// text. Boundary pieces are decided only after the whole pattern is read, because they look ahead
// and behind.
class Translator {
public:
    Translator(std::string_view re, bool case_sensitive) : re_(re), case_sensitive_(case_sensitive) {}

    std::optional<std::string> run() {
        while (i_ < re_.size()) {
            // One malformed spot makes the whole translation fail, and the caller gets none.
            if (!step()) return std::nullopt;
        }
        // Each group's opening and closing piece, to look into groups.
        partner_.assign(pieces_.size(), NONE);
        std::vector<std::size_t> open;
        for (std::size_t k = 0; k < pieces_.size(); ++k) {
            if (pieces_[k].kind == Piece::Open) open.push_back(k);
            // A ")" at depth 0 already failed in step, so every closing piece finds an opening
            // one. An unclosed "(" keeps NONE, and nothing looks into it.
            if (pieces_[k].kind == Piece::Close && !open.empty()) {
                partner_[k] = open.back();
                partner_[open.back()] = k;
                open.pop_back();
            }
        }
        std::string out;
        out.reserve(re_.size() * 2);
        // Only boundary pieces are rewritten here; every other piece is emitted as its parsed
        // text.
        for (std::size_t k = 0; k < pieces_.size(); ++k) {
            const Piece& p = pieces_[k];
            if (p.kind == Piece::Boundary || p.kind == Piece::NotBoundary)
                out += boundary(k);
            else
                out += p.text;
        }
        return out;
    }

private:
    // Reads one piece at i_; false when the pattern is malformed.
    bool step() {
        const char c = re_[i_];
        switch (c) {
            case '\\': return escape();
            case '[': return bracket_class();
            case '(': {
                Piece p;
                p.depth = depth_;
                // For "(?" the scan stops at ")", ":" or ">". "(?i)" ends at ")" and is a flag
                // setting, not a group. "(?:" and "(?P<name>" end at ":" or ">" and open a group
                // whose prefix is copied whole.
                if (i_ + 1 < re_.size() && re_[i_ + 1] == '?') {
                    std::size_t j = i_ + 2;
                    while (j < re_.size() && re_[j] != ')' && re_[j] != ':' && re_[j] != '>') ++j;
                    // An unterminated "(?" is malformed.
                    if (j >= re_.size()) return false;
                    if (re_[j] == ')') {
                        p.kind = Piece::Flags;
                        p.text.assign(re_.substr(i_, j + 1 - i_));
                        i_ = j + 1;
                        pieces_.push_back(std::move(p));
                        return true;
                    }
                    p.kind = Piece::Open;
                    p.text.assign(re_.substr(i_, j + 1 - i_));
                    i_ = j + 1;
                } else {
                    p.kind = Piece::Open;
                    p.text = "(";
                    ++i_;
                }
                ++depth_;
                pieces_.push_back(std::move(p));
                return true;
            }
            case ')': {
                // A ")" with no open group is malformed.
                if (depth_ == 0) return false;
                --depth_;
                return single(Piece::Close, ")");
            }
            case '|': return single(Piece::Bar, "|");
            case '*':
            case '+':
            case '?': {
                std::size_t j = i_ + 1;
                // A trailing "?" makes the quantifier lazy and belongs to the same piece.
                if (j < re_.size() && re_[j] == '?') ++j;
                note_quantified();
                // "*" and "?" allow zero repetitions; "+" does not.
                add(Piece::Quant, re_.substr(i_, j - i_)).may_be_empty = c != '+';
                i_ = j;
                return true;
            }
            case '{': {
                std::size_t j = i_ + 1;
                std::size_t digits = 0;
                bool zero_min = true;
                // zero_min stays true only when every digit of the minimum is "0", as in "{0,3}"
                // or "{00}".
                while (j < re_.size() && re_[j] >= '0' && re_[j] <= '9') {
                    if (re_[j] != '0') zero_min = false;
                    ++j;
                    ++digits;
                }
                if (digits > 0 && j < re_.size() && re_[j] == ',') {
                    ++j;
                    while (j < re_.size() && re_[j] >= '0' && re_[j] <= '9') ++j;
                }
                // Only "{n}", "{n,}" or "{n,m}", each possibly followed by a lazy "?", counts as a
                // repetition.
                if (digits > 0 && j < re_.size() && re_[j] == '}') {
                    ++j;
                    if (j < re_.size() && re_[j] == '?') ++j;
                    note_quantified();
                    add(Piece::Quant, re_.substr(i_, j - i_)).may_be_empty = zero_min;
                    i_ = j;
                    return true;
                }
                // Not a repetition: a literal "{".
                add(Piece::Char, "{").word = Wordness::NonWord;
                // The "{" is consumed alone; what follows is read as further pieces.
                ++i_;
                return true;
            }
            case '^': return single(Piece::StartAnchor, "^");
            case '$': return single(Piece::EndAnchor, "$");
            case '.': return single(Piece::Char, ".");
            default: {
                // A literal character is taken with its whole UTF-8 sequence, so a multi-byte
                // letter is one piece with one wordness.
                const std::size_t n = char_length();
                Piece& p = add(Piece::Char, re_.substr(i_, n));
                p.word = char_wordness(re_.substr(i_, n));
                i_ += n;
                return true;
            }
        }
    }

    // A repetition of anything but a character test or a group (an anchor,
    // a boundary, a flag setting) is too odd to reason about: every boundary
    // of such a pattern stays the engine's.
    void note_quantified() {
        if (pieces_.empty() || (pieces_.back().kind != Piece::Char && pieces_.back().kind != Piece::Close))
            odd_ = true;
    }

    // The end of the "\x" escape whose backslash is at `at`: "\x{...}" or
    // two hexadecimal digits; 0 when its brace is not closed.
    std::size_t hex_escape_end(std::size_t at) const {
        // "\x41" at 0 gives 4, and "\x{41}" gives 6. A short "\x4" at the pattern's end is clamped
        // to the pattern's size.
        const std::size_t j = at + 2;
        if (j < re_.size() && re_[j] == '{') {
            const std::size_t close = re_.find('}', j);
            return close == std::string_view::npos ? 0 : close + 1;
        }
        return std::min(j + 2, re_.size());
    }

    // A one-byte piece at i_.
    bool single(Piece::Kind kind, std::string_view text) {
        add(kind, text);
        ++i_;
        return true;
    }

    // The returned reference lets the caller set wordness or may_be_empty; it is valid only until
    // the next push.
    Piece& add(Piece::Kind kind, std::string_view text) {
        Piece p;
        p.kind = kind;
        p.text.assign(text);
        p.depth = depth_;
        pieces_.push_back(std::move(p));
        return pieces_.back();
    }

    std::size_t char_length() const {
        const auto lead = static_cast<unsigned char>(re_[i_]);
        // The length comes from the lead byte and is cut at the pattern's end, so a truncated
        // sequence never reads past it.
        std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        return std::min(n, re_.size() - i_);
    }

    static Wordness char_wordness(std::string_view ch) {
        if (ch.size() == 1) return ascii_wordness(static_cast<unsigned char>(ch[0]));
        std::size_t k = 0;
        // A multi-byte character is decoded and tested against the same Unicode word class used in
        // the output.
        return is_word_code_point(utf::next_code_point(ch, k)) ? Wordness::Word : Wordness::NonWord;
    }

    // A "\p" or "\P" class at i_ (the backslash): its text and wordness.
    bool property(std::string& text, Wordness& word) {
        const bool negated = re_[i_ + 1] == 'P';
        std::size_t j = i_ + 2;
        if (j >= re_.size()) return false;
        std::string_view name;
        if (re_[j] == '{') {
            const std::size_t close = re_.find('}', j);
            if (close == std::string_view::npos) return false;
            name = re_.substr(j + 1, close - j - 1);
            j = close + 1;
        } else {
            // The one-letter form, as in "\pL".
            name = re_.substr(j, 1);
            ++j;
        }
        bool neg = negated;
        // "\p{^L}" negates the class, and "\P{^L}" negates it twice, back to positive.
        if (!name.empty() && name.front() == '^') {
            neg = !neg;
            name.remove_prefix(1);
        }
        // The escape is copied unchanged; only its wordness is judged.
        text.assign(re_.substr(i_, j - i_));
        word = property_wordness(name, neg);
        i_ = j;
        return true;
    }

    // An escape at i_, outside brackets.
    bool escape() {
        // A lone trailing backslash is malformed.
        if (i_ + 1 >= re_.size()) return false;
        const char e = re_[i_ + 1];
        Piece p;
        p.depth = depth_;
        switch (e) {
            case 'w':
                p.text = bracket(WORD_ITEMS, false);
                p.word = Wordness::Word;
                break;
            case 'W':
                p.text = bracket(WORD_ITEMS, true);
                p.word = Wordness::NonWord;
                break;
            case 'd':
                p.text = std::string(DIGIT_ITEMS);
                p.word = Wordness::Word;
                break;
            // \D holds letters as well as spaces, so it keeps Unknown wordness, as \S does.
            case 'D': p.text = "\\P{Nd}"; break;
            case 's':
                p.text = bracket(SPACE_ITEMS, false);
                p.word = Wordness::NonWord;
                break;
            case 'S': p.text = bracket(SPACE_ITEMS, true); break;
            case 'b':
            case 'B':
                // Boundaries are emitted as written for now; run replaces them through boundary
                // once every piece is known.
                p.kind = e == 'b' ? Piece::Boundary : Piece::NotBoundary;
                p.text = e == 'b' ? "\\b" : "\\B";
                break;
            case 'A':
                p.kind = Piece::StartAnchor;
                p.text = "\\A";
                break;
            case 'z':
                p.kind = Piece::EndAnchor;
                p.text = "\\z";
                break;
            case 'p':
            case 'P':
                if (!property(p.text, p.word)) return false;
                pieces_.push_back(std::move(p));
                return true;
            case 'Q': {
                // Literal text up to "\E", copied whole.
                const std::size_t end = re_.find("\\E", i_ + 2);
                const std::size_t stop = end == std::string_view::npos ? re_.size() : end + 2;
                p.text.assign(re_.substr(i_, stop - i_));
                i_ = stop;
                pieces_.push_back(std::move(p));
                return true;
            }
            case 'x': {
                // hex_escape_end returns 0 only for an unclosed brace.
                const std::size_t j = hex_escape_end(i_);
                if (j == 0) return false;
                p.text.assign(re_.substr(i_, j - i_));
                i_ = j;
                pieces_.push_back(std::move(p));
                return true;
            }
            default: {
                const auto u = static_cast<unsigned char>(e);
                std::size_t n = u < 0x80 ? 1 : u >= 0xF0 ? 4 : u >= 0xE0 ? 3 : 2;
                n = std::min(n, re_.size() - i_ - 1);
                p.text.assign(re_.substr(i_, 1 + n));
                // Escaped ASCII punctuation such as "\." is a non-word character, and the control
                // escapes below are too. Other escaped letters and digits stay unknown.
                if (u < 0x80 && ascii_wordness(u) == Wordness::NonWord) p.word = Wordness::NonWord;
                if (e == 'f' || e == 't' || e == 'n' || e == 'r' || e == 'v' || e == 'a')
                    p.word = Wordness::NonWord;
                i_ += 1 + n;
                pieces_.push_back(std::move(p));
                return true;
            }
        }
        // Every case that breaks out of the switch is a two-byte escape.
        i_ += 2;
        pieces_.push_back(std::move(p));
        return true;
    }

    // A bracket class at i_.
    bool bracket_class() {
        std::size_t j = i_ + 1;
        const bool negated = j < re_.size() && re_[j] == '^';
        if (negated) ++j;
        std::string items;
        // \W and \S inside a bracket cannot be written as items, so they are noted here and the
        // class is rebuilt after the loop.
        bool has_non_word = false, has_non_space = false;
        bool first = true;
        Wordness word = Wordness::Unknown;
        bool any_item = false;
        auto note = [&](Wordness w) {
            word = any_item ? combine(word, w) : w;
            any_item = true;
        };
        while (true) {
            if (j >= re_.size()) return false;
            const char c = re_[j];
            // A "]" right after "[" or "[^" is a literal member and does not end the class.
            if (c == ']' && !first) break;
            first = false;
            // A POSIX class such as "[:alpha:]" is copied whole with unknown wordness.
            if (c == '[' && j + 1 < re_.size() && re_[j + 1] == ':') {
                const std::size_t close = re_.find(":]", j + 2);
                if (close == std::string_view::npos) return false;
                items.append(re_.substr(j, close + 2 - j));
                note(Wordness::Unknown);
                j = close + 2;
                continue;
            }
            if (c == '\\') {
                if (j + 1 >= re_.size()) return false;
                const char e = re_[j + 1];
                // A Perl class: its Unicode items, or a flag for a negated one.
                auto perl = [&](std::string_view text, Wordness w, bool* negated_flag = nullptr) {
                    items += text;
                    if (negated_flag != nullptr) *negated_flag = true;
                    note(w);
                    j += 2;
                };
                switch (e) {
                    case 'w': perl(WORD_ITEMS, Wordness::Word); continue;
                    case 'd': perl(DIGIT_ITEMS, Wordness::Word); continue;
                    case 's': perl(SPACE_ITEMS, Wordness::NonWord); continue;
                    case 'D': perl("\\P{Nd}", Wordness::Unknown); continue;
                    // \W and \S add no items; their complements are merged in after the loop.
                    case 'W': perl("", Wordness::NonWord, &has_non_word); continue;
                    case 'S': perl("", Wordness::Unknown, &has_non_space); continue;
                    case 'p':
                    case 'P': {
                        // property reads at i_, so i_ is moved to j for the call and then
                        // restored.
                        const std::size_t save = i_;
                        i_ = j;
                        std::string text;
                        Wordness w = Wordness::Unknown;
                        const bool ok = property(text, w);
                        j = i_;
                        i_ = save;
                        if (!ok) return false;
                        items += text;
                        note(w);
                        continue;
                    }
                    case 'x': {
                        const std::size_t k = hex_escape_end(j);
                        if (k == 0) return false;
                        items.append(re_.substr(j, k - j));
                        note(Wordness::Unknown);
                        j = k;
                        continue;
                    }
                    default: {
                        const auto u = static_cast<unsigned char>(e);
                        std::size_t n = u < 0x80 ? 1 : u >= 0xF0 ? 4 : u >= 0xE0 ? 3 : 2;
                        n = std::min(n, re_.size() - j - 1);
                        items.append(re_.substr(j, 1 + n));
                        note(u < 0x80 && ascii_wordness(u) == Wordness::NonWord ? Wordness::NonWord
                                                                                : Wordness::Unknown);
                        j += 1 + n;
                        continue;
                    }
                }
            }
            const auto lead = static_cast<unsigned char>(c);
            std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
            n = std::min(n, re_.size() - j);
            // A range's ends may differ in kind; only a range of ASCII
            // letters or digits is known to hold word characters only.
            if (c == '-' && j + 1 < re_.size() && re_[j + 1] != ']' && any_item) {
                const auto lo = static_cast<unsigned char>(re_[j - 1]);
                const auto hi = static_cast<unsigned char>(re_[j + 1]);
                const bool alnum_range =
                    ((lo >= 'a' && hi <= 'z' && lo <= hi) || (lo >= 'A' && hi <= 'Z' && lo <= hi) ||
                     (lo >= '0' && hi <= '9' && lo <= hi));
                note(alnum_range ? Wordness::Word : Wordness::Unknown);
            } else {
                note(char_wordness(re_.substr(j, n)));
            }
            items.append(re_.substr(j, n));
            j += n;
        }
        Piece p;
        p.depth = depth_;
        // Without \W or \S the items are used as they stand, negated or not.
        if (!has_non_word && !has_non_space) {
            p.text = bracket(items, negated);
        } else if (!negated) {
            // A union with the complement of a class: one alternative each.
            std::vector<std::string> parts;
            // For example, "[a\W]" becomes "(?:[a]|[^…word items…])". When only \W was given, the
            // single alternative needs no group.
            if (!items.empty()) parts.push_back(bracket(items, false));
            if (has_non_word) parts.push_back(bracket(WORD_ITEMS, true));
            if (has_non_space) parts.push_back(bracket(SPACE_ITEMS, true));
            if (parts.size() == 1) {
                p.text = parts[0];
            } else {
                p.text = "(?:";
                for (std::size_t k = 0; k < parts.size(); ++k) p.text += (k ? "|" : "") + parts[k];
                p.text += ")";
            }
        } else {
            // The complement of a union that holds a complement is an
            // intersection, which the engine cannot write: spell it out.
            Ranges r = items.empty() ? Ranges{{0, 0x10FFFF}}
                                     : complement(ranges_of(bracket(items, false), case_sensitive_));
            if (has_non_word) r = intersect(r, word_ranges());
            if (has_non_space) r = intersect(r, space_ranges());
            p.text = class_of(r);
        }
        // A negated class can hold both kinds, so its wordness is unknown.
        p.word = negated ? Wordness::Unknown : word;
        pieces_.push_back(std::move(p));
        // j stands on the closing "]".
        i_ = j + 1;
        return true;
    }

    // Edge means the start or end of the whole pattern or of a top-level alternative, where the
    // text outside decides.
    enum class Side : std::uint8_t { Word, NonWord, Edge, Unknown };

    static Side side_of(Wordness w) {
        return w == Wordness::Word ? Side::Word : w == Wordness::NonWord ? Side::NonWord : Side::Unknown;
    }

    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);

    // The wordness of the last character that the atom ending at piece j
    // (a character test or a group, maybe with a quantifier that repeats it
    // at least once) matches; unknown when it may match nothing.
    Wordness last_char(std::size_t j) const {
        const Piece& p = pieces_[j];
        if (p.kind == Piece::Quant) {
            // A quantifier that allows zero repetitions, or a quantifier that follows another
            // quantifier, leaves the last character uncertain.
            if (p.may_be_empty || j == 0 || pieces_[j - 1].kind == Piece::Quant) return Wordness::Unknown;
            return last_char(j - 1);
        }
        if (p.kind == Piece::Char) return p.word;
        // A closed group answers through its alternatives; an unpaired closing piece would give
        // Unknown.
        if (p.kind == Piece::Close && partner_[j] != NONE) return group_side(partner_[j], j, false);
        return Wordness::Unknown;
    }

    // The wordness of the first character that the atom starting at piece j
    // matches.
    Wordness first_char(std::size_t j) const {
        const Piece& p = pieces_[j];
        std::size_t end = j;
        Wordness w = Wordness::Unknown;
        if (p.kind == Piece::Char) {
            w = p.word;
        } else if (p.kind == Piece::Open && partner_[j] != NONE) {
            end = partner_[j];
            w = group_side(j, end, true);
        } else {
            return Wordness::Unknown;
        }
        // A following quantifier that allows none makes the first character uncertain, because the
        // atom may be skipped.
        if (end + 1 < pieces_.size() && pieces_[end + 1].kind == Piece::Quant &&
            pieces_[end + 1].may_be_empty)
            return Wordness::Unknown;
        return w;
    }

    // The first (or last) character of a group's every alternative.
    Wordness group_side(std::size_t open, std::size_t close, bool first) const {
        // Only bars at the group's own depth split alternatives; bars of nested groups lie inside
        // one alternative.
        const std::size_t depth = pieces_[open].depth + 1;
        std::optional<Wordness> all;
        std::size_t alt_start = open + 1;
        for (std::size_t k = open + 1; k <= close; ++k) {
            const bool ends = k == close || (pieces_[k].kind == Piece::Bar && pieces_[k].depth == depth);
            if (!ends) continue;
            std::size_t a = alt_start, b = k;  // [a, b) without leading flags
            while (a < b && pieces_[a].kind == Piece::Flags) ++a;
            if (a == b) return Wordness::Unknown;  // an empty alternative
            const Wordness w = first ? first_char(a) : last_char(b - 1);
            // For example, "(cat|dog)" gives Word on both sides, while "(a|-)" gives Unknown.
            all = all ? combine(*all, w) : w;
            alt_start = k + 1;
        }
        return all.value_or(Wordness::Unknown);
    }

    // What lies just before piece k: the last character of what matched
    // there, the start of a top-level alternative, or unknown.
    Side left_of(std::size_t k) const {
        // Flag settings match nothing, so they are skipped before looking at the neighbour.
        std::size_t j = k;
        while (j > 0 && pieces_[j - 1].kind == Piece::Flags) --j;
        if (j == 0) return Side::Edge;
        const Piece& p = pieces_[j - 1];
        if (p.kind == Piece::Bar && p.depth == 0) return Side::Edge;
        // After "^" or "\A" the side is taken as non-word, like text before the start.
        if (p.kind == Piece::StartAnchor) return Side::NonWord;
        return side_of(last_char(j - 1));
    }

    Side right_of(std::size_t k) const {
        std::size_t j = k + 1;
        while (j < pieces_.size() && pieces_[j].kind == Piece::Flags) ++j;
        if (j == pieces_.size()) return Side::Edge;
        const Piece& p = pieces_[j];
        if (p.kind == Piece::Bar && p.depth == 0) return Side::Edge;
        // Before "$" or "\z" the side is taken as non-word, like the end of text.
        if (p.kind == Piece::EndAnchor) return Side::NonWord;
        return side_of(first_char(j));
    }

    // The test that a boundary (or non-boundary) at piece k amounts to.
    std::string boundary(std::size_t k) const {
        const Piece& p = pieces_[k];
        const bool want_change = p.kind == Piece::Boundary;
        // In an odd pattern every boundary is emitted as written.
        if (odd_) return p.text;
        const Side l = left_of(k), r = right_of(k);
        const std::string word = bracket(WORD_ITEMS, false);
        auto known = [](Side s) { return s == Side::Word || s == Side::NonWord; };
        // For example, in "a\b-" the sides are Word and NonWord and differ, so "\b" always holds
        // and becomes empty, while "\B" there can never hold and becomes NEVER.
        if (known(l) && known(r)) return (l != r) == want_change ? std::string() : std::string(NEVER);
        // At the end of the pattern: the next character, or the line's end
        // (which counts as no word character), decides.
        if (known(l) && r == Side::Edge) {
            const bool next_word = (l == Side::Word) != want_change;
            // For example, "foo\b" at the end needs a non-word character on the same line, or the
            // line's end, next; "foo\B" needs a word character next. The replacement matches that
            // next character itself.
            return next_word ? word : "(?:$|" + non_word_on_line() + ")";
        }
        if (l == Side::Edge && known(r)) {
            const bool prev_word = (r == Side::Word) != want_change;
            // This mirrors the case above: "\bfoo" at the start needs the line's start or a
            // non-word character before it.
            return prev_word ? word : "(?:^|" + non_word_on_line() + ")";
        }
        // With both sides unknown, or one side unknown beside an edge, the engine's own boundary
        // stays.
        return p.text;
    }

    std::string_view re_;
    bool case_sensitive_;
    // The read position in re_; step always advances it or fails.
    std::size_t i_ = 0;
    std::size_t depth_ = 0;
    std::vector<Piece> pieces_;
    std::vector<std::size_t> partner_;
    // Set by note_quantified and read only by boundary.
    bool odd_ = false;
};

}  // namespace

std::optional<std::string> unicode_perl_classes(std::string_view re, bool case_sensitive) {
    // Each call builds a fresh Translator, which holds a view of re only for the call's duration.
    return Translator(re, case_sensitive).run();
}

}  // namespace orvik::fs
