#include "matcher.h"

#include <algorithm>
#include <array>
#include <string>

#include "byte_scan.h"
#include "unicode_classes.h"

namespace orvik::fs {

namespace {

// The engine's limits: 100 MiB for the program and 1000 MiB for the lazy
// automaton; RE2 takes one budget for both.
constexpr std::int64_t REGEX_MAX_MEM = (100LL + 1000LL) << 20;
constexpr std::size_t REGEX_NEST_LIMIT = 250;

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

}  // namespace

std::unique_ptr<Matcher> Matcher::build(std::string_view query, bool regex, bool case_sensitive) {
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
    if (regex && group_nesting(query) > REGEX_NEST_LIMIT) return nullptr;
    std::string pattern;
    if (!regex) {
        pattern = RE2::QuoteMeta(query);
    } else if (auto unicode = unicode_perl_classes(query, case_sensitive)) {
        pattern = std::move(*unicode);
    } else {
        pattern.assign(query);  // malformed: the engine says so
    }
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

const char* Matcher::find(const char* p, const char* e) const {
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
                if (RE2::PartialMatch(re2::StringPiece(p, static_cast<std::size_t>(le - p)), *line_re_))
                    return p;
                p = le + 1;
            }
            return nullptr;
        }
    }
    return nullptr;
}

const char* Matcher::find_buffer(const char* p, const char* e) const {
    re2::StringPiece text(p, static_cast<std::size_t>(e - p));
    re2::StringPiece m;
    if (!buffer_re_->Match(text, 0, text.size(), RE2::UNANCHORED, &m, 1)) return nullptr;
    // An empty match at the very end belongs to the last line when that line
    // has no "\n"; after a final "\n" there is no line left.
    if (m.data() >= e && (e == p || e[-1] == '\n')) return nullptr;
    return m.data();
}

const char* Matcher::find_prefiltered(const char* p, const char* e) const {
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

}  // namespace orvik::fs
