// Literal texts that every match of a regular expression must contain, so
// that only lines holding one of them reach the engine.
#pragma once

#include <re2/re2.h>

#include <optional>
#include <string>
#include <vector>

#include "literal_finder.h"

namespace orvik::fs {

// The atoms are in lower case.
struct Prefilter {
    std::vector<LiteralFinder> atoms;
    // Case folding that turns non-ASCII text into an ASCII letter of an atom
    // (KELVIN SIGN to "k", LONG S to "s"): such text is searched unfiltered.
    bool needs_fold_check = false;

    // None when the expression has no usable atoms.
    static std::optional<Prefilter> build(const std::string& pattern, const RE2::Options& opts,
                                          bool case_insensitive);
};

// Whether [p, e) holds text that case folding turns into an ASCII atom letter.
bool holds_fold_to_ascii(const char* p, const char* e);

}  // namespace orvik::fs
