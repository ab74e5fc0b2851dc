// The search call's options, their effective values, and its result records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "call.h"

namespace orvik::fs {

inline constexpr std::uint64_t SEARCH_MAX_CONTEXT = 5;
inline constexpr std::uint64_t SEARCH_MAX_MATCHES = 200;
inline constexpr std::uint64_t SEARCH_OUTPUT_MIN = 128;

struct SearchOptions {
    bool regex = false;
    bool caseSensitive = true;
    std::optional<std::string> includeGlob;
    std::uint64_t contextLines = 0;
    std::uint64_t maxMatches = 200;
    std::uint64_t maxOutputBytes = 65536;
    std::uint64_t maxElapsedMs = 30000;
    bool includeIgnored = false;
    std::uint64_t maxDepth = 64;
};
// Fails on text that does not fit the record; absent or blank text gives the
// defaults. Values are stored as read; the clamp below gives the effective ones.
std::optional<SearchOptions> read_search_options(const char* text);

struct SearchLimits {
    std::uint64_t contextLines;
    std::uint64_t maxMatches;
    std::uint64_t maxOutputBytes;
    std::uint64_t maxElapsedMs;
};
SearchLimits clamp_search_options(const SearchOptions& o) noexcept;

struct SearchMatch {
    std::string relativePath;
    std::uint64_t lineNumber = 0;
    std::string line;
    std::vector<std::string> beforeContext;
    std::vector<std::string> afterContext;
};
struct SearchResult {
    std::vector<SearchMatch> matches;
    bool truncated = false;
    std::optional<std::string_view> reason;
};

// Compact JSON, keys in declared order.
std::string write_search_result(const SearchResult& r);
void write_search_match(json::Writer& w, const SearchMatch& m);

}  // namespace orvik::fs
