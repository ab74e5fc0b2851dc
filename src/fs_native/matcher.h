// Finds lines that match a query: every line, none, a literal, or a regular
// expression over the whole buffer, behind a literal prefilter or line by line.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "literal_finder.h"
#include "prefilter.h"

namespace orvik::fs {

// Lines never include their "\n".
class Matcher {
public:
    enum class Mode : std::uint8_t { Every, Never, Literal, Prefiltered, Buffer, PerLine };

    // None when the query is not a valid expression or nests too deep.
    static std::unique_ptr<Matcher> build(std::string_view query, bool regex, bool case_sensitive);

    Mode mode() const { return mode_; }

    // A position inside the first matching line that starts at or after p
    // (p is a line start, e is a line end or the end of the text), or null.
    const char* find(const char* p, const char* e) const;

private:
    const char* find_buffer(const char* p, const char* e) const;
    // Lines that hold an atom are tested on their own.
    const char* find_prefiltered(const char* p, const char* e) const;

    Matcher() = default;
    Mode mode_ = Mode::Never;
    std::unique_ptr<LiteralFinder> literal_;
    std::unique_ptr<RE2> line_re_;
    std::unique_ptr<RE2> buffer_re_;
    std::unique_ptr<Prefilter> prefilter_;
};

}  // namespace orvik::fs
