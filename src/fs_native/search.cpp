#include "search.h"

#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "glob.h"
#include "orvik/common/utf.h"
#include "paths.h"
#include "walker.h"

namespace orvik::fs {

namespace {

constexpr std::size_t MATCH_LINE_MAX_BYTES = 2048;
constexpr std::size_t CONTEXT_LINE_MAX_BYTES = 512;
constexpr std::uint64_t MATCH_COST_OVERHEAD = 64;
constexpr std::uint64_t CONTEXT_LINE_OVERHEAD = 8;
// The engine's limits: 100 MiB for the program and 1000 MiB for the lazy
// automaton; RE2 takes one budget for both.
constexpr std::int64_t REGEX_MAX_MEM = (100LL + 1000LL) << 20;
constexpr std::size_t REGEX_NEST_LIMIT = 250;
constexpr std::size_t READ_BLOCK = 256 * 1024;

// ---- byte scanning --------------------------------------------------------------
std::size_t count_newlines(const char* p, std::size_t n) {
    std::size_t count = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i nl = _mm_set1_epi8('\n');
    for (; i + 64 <= n; i += 64) {
        const auto* q = reinterpret_cast<const __m128i*>(p + i);
        const unsigned m0 = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(q), nl)));
        const unsigned m1 = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(q + 1), nl)));
        const unsigned m2 = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(q + 2), nl)));
        const unsigned m3 = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(q + 3), nl)));
        const std::uint64_t m = static_cast<std::uint64_t>(m0) | (static_cast<std::uint64_t>(m1) << 16) |
                                (static_cast<std::uint64_t>(m2) << 32) | (static_cast<std::uint64_t>(m3) << 48);
        count += static_cast<std::size_t>(__builtin_popcountll(m));
    }
#endif
    for (; i < n; ++i) count += p[i] == '\n';
    return count;
}

const char* find_nl(const char* p, const char* e) {
    auto* r = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(e - p)));
    return r == nullptr ? e : r;
}
const char* line_start_before(const char* floor, const char* p) {
    if (p == floor) return p;
    auto* r = static_cast<const char*>(::memrchr(floor, '\n', static_cast<std::size_t>(p - floor)));
    return r == nullptr ? floor : r + 1;
}

// Rough frequency rank of bytes in source and text; the rarest byte of a
// literal is the one to scan for.
std::uint8_t byte_rank(unsigned char c) {
    static const std::array<std::uint8_t, 256> rank = [] {
        std::array<std::uint8_t, 256> r{};
        for (int i = 0; i < 256; ++i) r[static_cast<std::size_t>(i)] = i >= 0x80 ? 40 : 10;
        const char* common = " etaoinsrlcdhupmfgy_bw.v,()=;kx\"-/*'\t\n:0>1<{}2x[]#";
        int score = 255;
        for (const char* c2 = common; *c2 != 0; ++c2) {
            auto& slot = r[static_cast<unsigned char>(*c2)];
            if (slot < score) slot = static_cast<std::uint8_t>(score);
            score = std::max(score - 4, 60);
        }
        for (int ch = 'A'; ch <= 'Z'; ++ch) r[static_cast<std::size_t>(ch)] = std::max<std::uint8_t>(r[static_cast<std::size_t>(ch)], 70);
        for (int ch = '0'; ch <= '9'; ++ch) r[static_cast<std::size_t>(ch)] = std::max<std::uint8_t>(r[static_cast<std::size_t>(ch)], 80);
        return r;
    }();
    return rank[c];
}

bool is_ascii_letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// Literal search: scan for two rare bytes of the needle at their distance,
// then compare. With fold, ASCII letters match either case (the needle is
// given in lower case).
class LiteralFinder {
public:
    LiteralFinder(std::string needle, bool fold) : needle_(std::move(needle)), fold_(fold) {
        const std::size_t n = needle_.size();
        i1_ = 0;
        for (std::size_t i = 1; i < n; ++i)
            if (rank(i) < rank(i1_)) i1_ = i;
        i2_ = i1_;
        for (std::size_t i = 0; i < n; ++i) {
            if (i == i1_) continue;
            if (i2_ == i1_ || rank(i) < rank(i2_)) i2_ = i;
        }
        if (n == 1) i2_ = i1_;
    }

    // Start of the first occurrence in [p, e), or null.
    const char* find(const char* p, const char* e) const {
        const std::size_t n = needle_.size();
        if (n == 0) return p;
        if (static_cast<std::size_t>(e - p) < n) return nullptr;
        const char* last = e - n;   // last possible start
        const char* s = p;
        if (n == 1 && !fold_) return static_cast<const char*>(std::memchr(p, needle_[0], static_cast<std::size_t>(e - p)));
#if defined(__SSE2__)
        const bool f1 = fold_ && is_ascii_letter(u(i1_));
        const bool f2 = fold_ && is_ascii_letter(u(i2_));
        const __m128i v1 = _mm_set1_epi8(needle_[i1_]);
        const __m128i v2 = _mm_set1_epi8(needle_[i2_]);
        const __m128i m1 = _mm_set1_epi8(f1 ? 0x20 : 0);
        const __m128i m2 = _mm_set1_epi8(f2 ? 0x20 : 0);
        while (s + 16 <= last + 1) {
            const __m128i c1 = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i1_)), m1);
            const __m128i c2 = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i2_)), m2);
            unsigned m = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(c1, v1), _mm_cmpeq_epi8(c2, v2))));
            while (m != 0) {
                const char* cand = s + __builtin_ctz(m);
                if (equal_at(cand)) return cand;
                m &= m - 1;
            }
            s += 16;
        }
#endif
        for (; s <= last; ++s)
            if (equal_at(s)) return s;
        return nullptr;
    }

private:
    unsigned char u(std::size_t i) const { return static_cast<unsigned char>(needle_[i]); }
    std::uint8_t rank(std::size_t i) const {
        // A folded letter matches two bytes, so count both cases.
        if (fold_ && is_ascii_letter(u(i)))
            return static_cast<std::uint8_t>(std::min(255, byte_rank(u(i)) + byte_rank(u(i) & 0xDF) / 4));
        return byte_rank(u(i));
    }
    bool equal_at(const char* s) const {
        if (!fold_) return std::memcmp(s, needle_.data(), needle_.size()) == 0;
        for (std::size_t i = 0; i < needle_.size(); ++i) {
            const auto c = static_cast<unsigned char>(s[i]);
            const auto want = u(i);
            if (c != want && !(is_ascii_letter(want) && (c | 0x20) == want)) return false;
        }
        return true;
    }
    std::string needle_;
    bool fold_;
    std::size_t i1_ = 0, i2_ = 0;
};

// Literal texts that every match of a regular expression must contain (in
// lower case), so that only lines holding one of them reach the engine.
struct Prefilter {
    std::vector<LiteralFinder> atoms;
    // Case folding that turns non-ASCII text into an ASCII letter of an atom
    // (KELVIN SIGN to "k", LONG S to "s"): such text is searched unfiltered.
    bool needs_fold_check = false;

    static std::optional<Prefilter> build(const std::string& pattern, const RE2::Options& opts, bool case_insensitive) {
        re2::FilteredRE2 f(3);
        int id = 0;
        if (f.Add(pattern, opts, &id) != RE2::NoError) return std::nullopt;
        std::vector<std::string> atoms;
        f.Compile(&atoms);
        std::vector<int> unfiltered;
        f.AllPotentials({}, &unfiltered);
        if (atoms.empty() || !unfiltered.empty() || atoms.size() > 4) return std::nullopt;
        Prefilter pf;
        for (const auto& a : atoms) {
            for (char c : a) {
                if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
                if (case_insensitive && (c == 'k' || c == 's')) pf.needs_fold_check = true;
            }
            pf.atoms.emplace_back(a, true);
        }
        return pf;
    }
};

bool holds_fold_to_ascii(const char* p, const char* e) {
    const std::string_view text(p, static_cast<std::size_t>(e - p));
    return text.find("\xE2\x84\xAA") != std::string_view::npos || text.find("\xC5\xBF") != std::string_view::npos;
}

// Deepest nesting of groups, outside classes and escapes.
std::size_t group_nesting(std::string_view re) {
    std::size_t depth = 0, deepest = 0;
    bool in_class = false;
    for (std::size_t i = 0; i < re.size(); ++i) {
        const char c = re[i];
        if (c == '\\') {
            ++i;
            continue;
        }
        if (in_class) {
            if (c == ']') in_class = false;
            continue;
        }
        if (c == '[') {
            in_class = true;
            if (i + 1 < re.size() && re[i + 1] == '^') ++i;
            if (i + 1 < re.size() && re[i + 1] == ']') ++i;
        } else if (c == '(') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ')' && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

// Whether a regular expression's whole-buffer form, with "^" and "$" at line
// ends, can differ from testing each line on its own: text anchors and turning
// the multi-line flag off do.
bool needs_line_by_line(std::string_view re) {
    for (std::size_t i = 0; i + 1 < re.size(); ++i) {
        if (re[i] == '\\') {
            if (re[i + 1] == 'A' || re[i + 1] == 'z') return true;
            ++i;
        } else if (re[i] == '(' && re[i + 1] == '?') {
            for (std::size_t j = i + 2; j < re.size() && re[j] != ')' && re[j] != ':'; ++j)
                if (re[j] == '-') return true;
        }
    }
    return false;
}

RE2::Options regex_options(bool case_sensitive) {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingUTF8);
    o.set_case_sensitive(case_sensitive);
    o.set_max_mem(REGEX_MAX_MEM);
    o.set_log_errors(false);
    return o;
}

// Finds lines that match the query. Lines never include their "\n".
class Matcher {
public:
    enum class Mode : std::uint8_t { Every, Never, Literal, Prefiltered, Buffer, PerLine };

    static std::unique_ptr<Matcher> build(std::string_view query, bool regex, bool case_sensitive) {
        auto m = std::unique_ptr<Matcher>(new Matcher());
        if (query.empty()) {
            m->mode_ = Mode::Every;
            return m;
        }
        if (!regex) {
            // A line never holds "\n", so such a literal never matches.
            if (query.find('\n') != std::string_view::npos) {
                m->mode_ = Mode::Never;
                return m;
            }
            if (case_sensitive) {
                m->mode_ = Mode::Literal;
                m->literal_ = std::make_unique<LiteralFinder>(std::string(query), false);
                return m;
            }
        }
        std::string pattern = regex ? std::string(query) : RE2::QuoteMeta(query);
        if (regex && group_nesting(pattern) > REGEX_NEST_LIMIT) return nullptr;
        m->line_re_ = std::make_unique<RE2>(pattern, regex_options(case_sensitive));
        if (!m->line_re_->ok()) return nullptr;
        if (regex && needs_line_by_line(pattern)) {
            m->mode_ = Mode::PerLine;
            return m;
        }
        // The whole-buffer form: "^" and "$" at line ends, nothing matches "\n".
        auto opts = regex_options(case_sensitive);
        opts.set_never_nl(true);
        m->buffer_re_ = std::make_unique<RE2>("(?m)" + pattern, opts);
        m->mode_ = m->buffer_re_->ok() ? Mode::Buffer : Mode::PerLine;
        if (m->mode_ == Mode::Buffer) {
            const bool folds = !case_sensitive || pattern.find("(?") != std::string::npos;
            if (auto pf = Prefilter::build(pattern, regex_options(case_sensitive), folds)) {
                m->prefilter_ = std::make_unique<Prefilter>(std::move(*pf));
                m->mode_ = Mode::Prefiltered;
            }
        }
        return m;
    }

    Mode mode() const { return mode_; }

    // A position inside the first matching line that starts at or after p
    // (p is a line start, e is a line end or the end of the text), or null.
    const char* find(const char* p, const char* e) const {
        switch (mode_) {
            case Mode::Every: return p < e ? p : nullptr;
            case Mode::Never: return nullptr;
            case Mode::Literal: return literal_->find(p, e);
            case Mode::Prefiltered: {
                if (prefilter_->needs_fold_check && holds_fold_to_ascii(p, e)) return find_buffer(p, e);
                return find_prefiltered(p, e);
            }
            case Mode::Buffer: return find_buffer(p, e);
            case Mode::PerLine: {
                while (p < e) {
                    const char* le = find_nl(p, e);
                    if (RE2::PartialMatch(re2::StringPiece(p, static_cast<std::size_t>(le - p)), *line_re_)) return p;
                    p = le + 1;
                }
                return nullptr;
            }
        }
        return nullptr;
    }

private:
    const char* find_buffer(const char* p, const char* e) const {
        re2::StringPiece text(p, static_cast<std::size_t>(e - p));
        re2::StringPiece m;
        if (!buffer_re_->Match(text, 0, text.size(), RE2::UNANCHORED, &m, 1)) return nullptr;
        // An empty match at the very end lies after the last line.
        if (m.data() >= e) return nullptr;
        return m.data();
    }

    // Lines that hold an atom are tested on their own.
    const char* find_prefiltered(const char* p, const char* e) const {
        auto& atoms = prefilter_->atoms;
        // Next occurrence of each atom at or after p (null: none left).
        std::array<const char*, 4> next{};
        for (std::size_t i = 0; i < atoms.size(); ++i) next[i] = atoms[i].find(p, e);
        while (true) {
            const char* c = nullptr;
            for (std::size_t i = 0; i < atoms.size(); ++i)
                if (next[i] != nullptr && (c == nullptr || next[i] < c)) c = next[i];
            if (c == nullptr) return nullptr;
            const char* ls = line_start_before(p, c);
            const char* le = find_nl(c, e);
            if (RE2::PartialMatch(re2::StringPiece(ls, static_cast<std::size_t>(le - ls)), *line_re_)) return ls;
            if (le >= e) return nullptr;
            p = le + 1;
            for (std::size_t i = 0; i < atoms.size(); ++i)
                if (next[i] != nullptr && next[i] < p) next[i] = atoms[i].find(p, e);
        }
    }

    Matcher() = default;
    Mode mode_ = Mode::Never;
    std::unique_ptr<LiteralFinder> literal_;
    std::unique_ptr<RE2> line_re_;
    std::unique_ptr<RE2> buffer_re_;
    std::unique_ptr<Prefilter> prefilter_;
};

// ---- the sink ----------------------------------------------------------------------
struct CallState {
    SearchResult result;
    std::uint64_t output_cost = 0;
    SearchLimits limits{};
};

enum class Kind : std::uint8_t { Before, After, Other };

// The text form of a line: lossy UTF-8, no trailing "\r" or "\n", cut to limit.
// Only a prefix is decoded: the first limit bytes of the decoded text depend
// on no more than limit + 4 bytes of the line.
Truncated line_text(std::string_view raw, std::size_t limit, std::string& storage) {
    while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
    const bool long_line = raw.size() > limit + 8;
    const std::string_view head = long_line ? raw.substr(0, limit + 8) : raw;
    if (utf::is_valid_utf8(head)) storage.assign(head);
    else storage = utf::decode_lossy(head);
    auto t = truncate_at_char_boundary(storage, limit);
    if (long_line) t.cut = true;
    return t;
}

class SearchSink {
public:
    SearchSink(CallState& call, const std::string& relative_path)
        : call_(call), path_(relative_path) {}

    // Continue (true) or stop this file (false).
    bool on_search_match(std::string_view line, std::uint64_t line_number) {
        auto& r = call_.result;
        const auto& lim = call_.limits;
        if (r.matches.size() >= lim.maxMatches) {
            r.truncated = true;
            r.reason = REASON_MATCH_CAP;
            return false;
        }
        std::string storage;
        auto t = line_text(line, MATCH_LINE_MAX_BYTES, storage);
        if (t.cut) r.truncated = true;
        const std::uint64_t cost = MATCH_COST_OVERHEAD + path_.size() + t.text.size() + before_context_cost();
        if (call_.output_cost + cost > lim.maxOutputBytes) {
            if (r.matches.empty() && lim.maxOutputBytes > MATCH_COST_OVERHEAD) {
                const std::uint64_t room = lim.maxOutputBytes - MATCH_COST_OVERHEAD;
                const std::size_t keep = room > path_.size() ? static_cast<std::size_t>(room - path_.size()) : 0;
                SearchMatch m;
                m.relativePath = path_;
                m.lineNumber = line_number;
                m.line.assign(truncate_at_char_boundary(t.text, keep).text);
                r.matches.push_back(std::move(m));
                call_.output_cost = lim.maxOutputBytes;
            }
            r.truncated = true;
            r.reason = REASON_OUTPUT_CAP;
            pending_.clear();
            return false;
        }
        call_.output_cost += cost;
        SearchMatch m;
        m.relativePath = path_;
        m.lineNumber = line_number;
        m.line.assign(t.text);
        m.beforeContext = std::move(pending_);
        pending_.clear();
        r.matches.push_back(std::move(m));
        after_left_ = lim.contextLines;
        return true;
    }

    void on_search_context(std::string_view line, Kind kind) {
        const auto& lim = call_.limits;
        std::string storage;
        auto t = line_text(line, CONTEXT_LINE_MAX_BYTES, storage);
        if (kind == Kind::Before) {
            if (lim.contextLines == 0) return;
            if (pending_.size() >= lim.contextLines) pending_.erase(pending_.begin());
            pending_.emplace_back(t.text);
        } else if (kind == Kind::After) {
            auto& r = call_.result;
            if (after_left_ > 0 && !r.matches.empty()) {
                const std::uint64_t cost = t.text.size() + CONTEXT_LINE_OVERHEAD;
                if (call_.output_cost + cost <= lim.maxOutputBytes) {
                    call_.output_cost += cost;
                    r.matches.back().afterContext.emplace_back(t.text);
                }
                --after_left_;
            }
        }
    }

private:
    std::uint64_t before_context_cost() const {
        std::uint64_t c = 0;
        for (const auto& s : pending_) c += s.size() + CONTEXT_LINE_OVERHEAD;
        return c;
    }

    CallState& call_;
    const std::string& path_;
    std::vector<std::string> pending_;
    std::uint64_t after_left_ = 0;
};

// ---- UTF-16 --------------------------------------------------------------------------
// Turns UTF-16 bytes into UTF-8 block by block: a byte or a high surrogate at
// the end of one block waits for the next. Ill-formed units become U+FFFD.
class Utf16Decoder {
public:
    explicit Utf16Decoder(bool little) : little_(little) {}

    // Most bytes that n more input bytes can add.
    static constexpr std::size_t max_output(std::size_t n) { return n / 2 * 3 + 16; }

    char* decode(const unsigned char* p, std::size_t n, char* out) {
        std::size_t i = 0;
        if (have_byte_ && n > 0) {
            have_byte_ = false;
            out = unit(little_ ? (byte_ | (p[0] << 8)) : ((byte_ << 8) | p[0]), out);
            i = 1;
        }
        for (; i + 1 < n; i += 2) {
#if defined(__SSE2__)
            // Eight ASCII units at a time, the common case of source text.
            if (high_ == 0) {
                const __m128i ascii_mask = _mm_set1_epi16(static_cast<short>(0xFF80));
                while (i + 16 <= n) {
                    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
                    if (!little_) v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
                    const __m128i wide = _mm_cmpeq_epi16(_mm_and_si128(v, ascii_mask), _mm_setzero_si128());
                    if (_mm_movemask_epi8(wide) != 0xFFFF) break;
                    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(v, v));
                    out += 8;
                    i += 16;
                }
                if (i + 1 >= n) break;
            }
#endif
            const unsigned u = little_ ? (p[i] | (p[i + 1] << 8)) : ((p[i] << 8) | p[i + 1]);
            if (u < 0x80 && high_ == 0) *out++ = static_cast<char>(u);
            else out = unit(u, out);
        }
        if (i < n) {
            have_byte_ = true;
            byte_ = p[i];
        }
        return out;
    }

    // At the end of the file: what still waits is ill-formed.
    char* finish(char* out) {
        if (high_ != 0) out = replacement(out);
        high_ = 0;
        if (have_byte_) out = replacement(out);
        have_byte_ = false;
        return out;
    }

private:
    static char* replacement(char* out) {
        std::memcpy(out, "\xEF\xBF\xBD", 3);
        return out + 3;
    }
    char* unit(unsigned u, char* out) {
        if (high_ != 0) {
            if (u >= 0xDC00 && u <= 0xDFFF) {
                const char32_t cp = 0x10000 + ((static_cast<char32_t>(high_ - 0xD800) << 10) | (u - 0xDC00));
                high_ = 0;
                out[0] = static_cast<char>(0xF0 | (cp >> 18));
                out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                out[3] = static_cast<char>(0x80 | (cp & 0x3F));
                return out + 4;
            }
            high_ = 0;
            out = replacement(out);
        }
        if (u >= 0xD800 && u <= 0xDBFF) {
            high_ = u;
            return out;
        }
        if (u >= 0xDC00 && u <= 0xDFFF) return replacement(out);
        if (u < 0x80) {
            *out++ = static_cast<char>(u);
        } else if (u < 0x800) {
            *out++ = static_cast<char>(0xC0 | (u >> 6));
            *out++ = static_cast<char>(0x80 | (u & 0x3F));
        } else {
            *out++ = static_cast<char>(0xE0 | (u >> 12));
            *out++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            *out++ = static_cast<char>(0x80 | (u & 0x3F));
        }
        return out;
    }

    bool little_;
    bool have_byte_ = false;
    unsigned byte_ = 0;
    unsigned high_ = 0;
};

// Reads up to cap bytes into dst, never past the length the file had when it
// was opened (left: what remains of it). Sets eof at the end; -1 on a read error.
std::int64_t read_block(int fd, char* dst, std::size_t cap, std::uint64_t& left, bool& eof) {
    if (left < cap) cap = static_cast<std::size_t>(left);
    std::size_t got = 0;
    while (got < cap) {
        const ssize_t n = ::read(fd, dst + got, cap - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) {
            eof = true;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    left -= got;
    if (left == 0) eof = true;
    return static_cast<std::int64_t>(got);
}

// ---- the line searcher -----------------------------------------------------------------
// Reads a file in blocks and hands matching lines and their context to the
// sink, each line once. A UTF-16 file (by its byte-order mark) is searched as
// its UTF-8 form, transcoded block by block. A block holding a NUL byte ends
// the file: nothing of that block is reported.
class LineSearcher {
public:
    LineSearcher(const Matcher& m, std::size_t context) : matcher_(m), context_(context) {}

    // size: the length the file had when opened; nothing past it is read.
    // stop is asked before every block but the first (the walk has just
    // asked): true gives the rest of the file up.
    template <typename Stop>
    void search_fd(int fd, std::uint64_t size, SearchSink& sink, Stop&& stop) {
        sink_ = &sink;
        std::uint64_t left = size;
        search_from_ = 0;
        floor_ = 0;
        count_pos_ = 0;
        count_line_ = 1;
        after_left_ = 0;
        std::optional<Utf16Decoder> utf16;
        std::size_t len = 0;   // valid bytes in buf_
        bool eof = left == 0;
        bool first = true;
        while (!eof) {
            if (!first && stop()) return;
            const std::size_t block_start = len;
            if (!utf16) {
                if (buf_.size() < len + READ_BLOCK) buf_.resize(len + READ_BLOCK);
                const std::int64_t got = read_block(fd, buf_.data() + len, READ_BLOCK, left, eof);
                if (got < 0) return;   // a read error gives the file up; earlier matches stand
                len += static_cast<std::size_t>(got);
                if (first && len >= 2 &&
                    ((buf_[0] == '\xFF' && buf_[1] == '\xFE') || (buf_[0] == '\xFE' && buf_[1] == '\xFF'))) {
                    utf16.emplace(buf_[0] == '\xFF');
                    raw_.assign(buf_.begin() + 2, buf_.begin() + static_cast<std::ptrdiff_t>(len));
                    len = decode_utf16(*utf16, raw_.size(), 0, eof);
                } else if (first && len >= 3 && std::memcmp(buf_.data(), "\xEF\xBB\xBF", 3) == 0) {
                    // The byte-order mark is no part of the first line.
                    std::memmove(buf_.data(), buf_.data() + 3, len - 3);
                    len -= 3;
                }
            } else {
                const std::int64_t got = read_block(fd, raw_.data(), READ_BLOCK, left, eof);
                if (got < 0) return;
                len = decode_utf16(*utf16, static_cast<std::size_t>(got), len, eof);
            }
            first = false;
            if (std::memchr(buf_.data() + block_start, '\0', len - block_start) != nullptr) return;
            // Lines complete so far end after the last "\n"; at the end all are.
            std::size_t complete = len;
            if (!eof) {
                // Only the new block can end a line: what came before it held
                // no "\n" after search_from_. Looking further back would make
                // one very long line cost quadratic time.
                auto* nl = static_cast<const char*>(::memrchr(buf_.data() + block_start, '\n', len - block_start));
                complete = nl == nullptr ? search_from_ : static_cast<std::size_t>(nl - buf_.data()) + 1;
            }
            if (complete > search_from_) {
                if (!search_region(search_from_, complete)) return;
                search_from_ = complete;
            }
            if (eof) break;
            len = compact(len);
        }
    }

private:
    // Appends the UTF-8 form of the first n bytes of raw_ to buf_ at len;
    // gives the new length.
    std::size_t decode_utf16(Utf16Decoder& d, std::size_t n, std::size_t len, bool eof) {
        const std::size_t need = len + Utf16Decoder::max_output(n);
        if (buf_.size() < need) buf_.resize(need);
        if (raw_.size() < READ_BLOCK) raw_.resize(READ_BLOCK);
        char* out = d.decode(reinterpret_cast<const unsigned char*>(raw_.data()), n, buf_.data() + len);
        if (eof) out = d.finish(out);
        return static_cast<std::size_t>(out - buf_.data());
    }

    // Drops what no later match can use: handed lines and lines beyond the
    // before-context window. Returns the new length.
    std::size_t compact(std::size_t len) {
        std::size_t keep = search_from_;
        const char* b = buf_.data();
        for (std::size_t i = 0; i < context_ && keep > floor_; ++i)
            keep = static_cast<std::size_t>(line_start_before(b + floor_, b + keep - 1) - b);
        keep = std::max(keep, floor_);
        if (keep == 0) return len;
        line_number_at(keep);
        std::memmove(buf_.data(), buf_.data() + keep, len - keep);
        floor_ = floor_ > keep ? floor_ - keep : 0;
        search_from_ -= keep;
        count_pos_ -= keep;
        return len - keep;
    }

    std::uint64_t line_number_at(std::size_t pos) {
        if (pos > count_pos_) {
            count_line_ += count_newlines(buf_.data() + count_pos_, pos - count_pos_);
            count_pos_ = pos;
        }
        return count_line_;
    }

    // [from, end) holds whole lines. False: the sink stopped the file.
    bool search_region(std::size_t from, std::size_t end) {
        const char* b = buf_.data();
        const char* e = b + end;
        const char* p = b + from;
        while (p < e) {
            const char* m = matcher_.find(p, e);
            const char* ls = m == nullptr ? e : line_start_before(p, m);
            // After-context of the previous match, up to the next matching line.
            while (after_left_ > 0 && p < ls) {
                const char* le = find_nl(p, e);
                sink_->on_search_context(std::string_view(p, static_cast<std::size_t>(le - p)), Kind::After);
                --after_left_;
                p = le < e ? le + 1 : e;
                floor_ = static_cast<std::size_t>(p - b);
            }
            if (m == nullptr) return true;
            // Before-context: the lines right above, not yet handed.
            if (context_ > 0) {
                const char* bs = ls;
                const char* fl = b + floor_;
                std::size_t n = 0;
                while (n < context_ && bs > fl) {
                    bs = line_start_before(fl, bs - 1);
                    ++n;
                }
                for (const char* q = bs; q < ls;) {
                    const char* le = find_nl(q, ls);
                    sink_->on_search_context(std::string_view(q, static_cast<std::size_t>(le - q)), Kind::Before);
                    q = le + 1;
                }
            }
            const char* le = find_nl(ls, e);
            const std::uint64_t line_no = line_number_at(static_cast<std::size_t>(ls - b));
            if (!sink_->on_search_match(std::string_view(ls, static_cast<std::size_t>(le - ls)), line_no)) return false;
            p = le < e ? le + 1 : e;
            floor_ = static_cast<std::size_t>(p - b);
            after_left_ = context_;
        }
        return true;
    }

    const Matcher& matcher_;
    std::size_t context_;
    SearchSink* sink_ = nullptr;
    std::vector<char> buf_;
    std::vector<char> raw_;        // UTF-16 bytes of the current block
    std::size_t floor_ = 0;        // first byte not yet handed to the sink
    std::size_t search_from_ = 0;  // first byte not yet searched
    std::size_t count_pos_ = 0;    // line numbers are known up to here
    std::uint64_t count_line_ = 1;
    std::size_t after_left_ = 0;
};

}  // namespace

std::optional<SearchResult> run_search(std::string_view root_arg, std::string_view query,
                                       const SearchOptions& options, const std::uint8_t* cancel) {
    auto root = validate_root(root_arg);
    if (!root) return std::nullopt;
    auto matcher = Matcher::build(query, options.regex, options.caseSensitive);
    if (!matcher) return std::nullopt;
    std::optional<Glob> glob;
    if (auto g = non_blank(options.includeGlob)) {
        glob = Glob::compile(*g);
        if (!glob) return std::nullopt;
    }
    CallState call;
    call.limits = clamp_search_options(options);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(
        static_cast<std::int64_t>(std::min<std::uint64_t>(call.limits.maxElapsedMs, INT64_MAX / 2000000)));

    const WalkerConfig cfg = build_walker(*root, options.maxDepth, options.includeIgnored);
    LineSearcher searcher(*matcher, static_cast<std::size_t>(call.limits.contextLines));
    std::string rel_text;

    // Asked at each walk item and before each further block of a file, so
    // that one large file cannot overrun the caller's budget.
    auto must_stop = [&] {
        if (cancel_requested(cancel)) {
            call.result.reason = REASON_CANCELLED;
        } else if (std::chrono::steady_clock::now() >= deadline) {
            call.result.reason = REASON_TIME_BUDGET;
        } else {
            return false;
        }
        call.result.truncated = true;
        return true;
    };

    walk_sequential(cfg, [&](const WalkItem& item) {
        if (must_stop()) return WalkControl::Quit;
        if (item.error || item.type != EntryType::File || item.dir_fd < 0) return WalkControl::Continue;
        // The walker reached the file through folders that are no links, below
        // the canonical root, so its path is already canonical and inside; the
        // open refuses a link that took the file's place since.
        rel_text = slash_path_text(item.rel);
        if (glob && !glob->matches(rel_text)) return WalkControl::Continue;
        const std::string name(item.name);
        const platform::UniqueFd fd(
            ::openat(item.dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
        if (!fd) return WalkControl::Continue;
        struct stat st;
        if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
            SearchSink sink(call, rel_text);
            searcher.search_fd(fd.get(), static_cast<std::uint64_t>(st.st_size), sink, must_stop);
        }
        return call.result.reason ? WalkControl::Quit : WalkControl::Continue;
    });
    return std::move(call.result);
}

}  // namespace orvik::fs
