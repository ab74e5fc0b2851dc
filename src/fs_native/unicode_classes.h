// Rewrites a regular expression so that "\w", "\d", "\s", their negations
// and word boundaries follow Unicode rather than ASCII: the engine's own Perl
// classes and "\b" know ASCII only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvik::fs {

// The pattern with the Perl classes replaced by Unicode classes, inside and
// outside brackets, and each "\b" or "\B" whose neighbours show which side
// holds a word character replaced by the character test it amounts to. A
// boundary between parts that may or may not match a word character stays
// the engine's, which is exact on ASCII text. None when the pattern is
// malformed in a way that the engine would refuse too.
std::optional<std::string> unicode_perl_classes(std::string_view re, bool case_sensitive);

}  // namespace orvik::fs
