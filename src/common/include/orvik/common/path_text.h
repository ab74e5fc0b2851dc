// Questions about "/"-separated paths answered from their text alone: nothing
// is looked up, resolved or normalised beyond what each function says.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvik::path_text {

// Whether `path` lies strictly below `folder`: `folder`, then a separator,
// then anything (so "/a/" lies below "/a", and "/ab" does not). Every other
// absolute path lies below "/".
bool is_below(std::string_view path, std::string_view folder) noexcept;

// Whether the root separator of an absolute path is a component of its own.
// Counts: "/a" and "a" are different paths. Ignored: only the names compare,
// so "a/b" starts with "/a".
enum class RootComponent : std::uint8_t { Counts, Ignored };

// Whether the components of `path` begin with all components of `prefix`
// (an equal path does). Empty names and "." are no components; ".." is one
// like any other name.
bool starts_with_components(std::string_view path, std::string_view prefix, RootComponent root) noexcept;

}  // namespace orvik::path_text
