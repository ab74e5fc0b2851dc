/*
 * Derives prefilter atoms from a regular expression using RE2's FilteredRE2. Only a small set of
 * ASCII-only atoms that covers every match is accepted. It also detects text in a line whose case
 * folding could produce a letter used in the atoms.
 */
#include "prefilter.h"

#include <re2/filtered_re2.h>

#include <string_view>

namespace orvik::fs {

std::optional<Prefilter> Prefilter::build(const std::string& pattern, const RE2::Options& opts,
                                          bool case_insensitive) {
    re2::FilteredRE2 f(3);
    int id = 0;
    if (f.Add(pattern, opts, &id) != RE2::NoError) return std::nullopt;
    std::vector<std::string> atoms;
    f.Compile(&atoms);
    std::vector<int> unfiltered;
    // Asking for potentials with no atoms matched lists the patterns that would pass without any
    // atom. A non-empty list means this expression cannot be filtered.
    f.AllPotentials({}, &unfiltered);
    if (atoms.empty() || !unfiltered.empty() || atoms.size() > 4) return std::nullopt;
    Prefilter pf;
    for (const auto& a : atoms) {
        for (char c : a) {
            // One non-ASCII byte in any atom gives up on the whole prefilter.
            if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
            if (case_insensitive && (c == 'k' || c == 's')) pf.needs_fold_check = true;
        }
        pf.atoms.emplace_back(a, true);
    }
    return pf;
}

bool holds_fold_to_ascii(const char* p, const char* e) {
    const std::string_view text(p, static_cast<std::size_t>(e - p));
    // A plain byte search for two fixed UTF-8 sequences; finding either one gives true.
    return text.find("\xE2\x84\xAA") != std::string_view::npos ||
           text.find("\xC5\xBF") != std::string_view::npos;
}

}  // namespace orvik::fs
