// Line search over a workspace.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "search_records.h"

namespace orvik::fs {

// Runs the whole search; none on any failure of the call (bad root, query or
// glob). The result is filled in, not yet written.
std::optional<SearchResult> run_search(std::string_view root, std::string_view query,
                                       const SearchOptions& options, const std::uint8_t* cancel);

}  // namespace orvik::fs
