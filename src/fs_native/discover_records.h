// The discovery and glob calls' options and result records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "call.h"

namespace orvik::fs {

inline constexpr std::uint64_t DEFAULT_MAX_DEPTH = 64;
inline constexpr std::uint64_t DEFAULT_MAX_ITEMS = 50000;
inline constexpr std::uint64_t DEFAULT_MAX_ELAPSED_MS = 30000;

struct DiscoverOptions {
    std::uint64_t maxDepth = DEFAULT_MAX_DEPTH;
    std::uint64_t maxItems = DEFAULT_MAX_ITEMS;
    std::uint64_t maxElapsedMs = DEFAULT_MAX_ELAPSED_MS;
    bool includeIgnored = false;
    std::optional<std::uint64_t> threads;
};
// Fails on text that does not fit the record; absent or blank text gives the
// defaults. Values are stored as read.
std::optional<DiscoverOptions> read_discover_options(const char* text);

struct DiscoverItem {
    std::string relativePath;
    std::uint64_t sizeBytes = 0;
    std::int64_t lastModifiedMillis = 0;
};
struct DiscoverResult {
    std::vector<DiscoverItem> items;
    bool truncated = false;
    std::optional<std::string_view> reason;
    std::uint64_t inaccessibleEntries = 0;
};
struct GlobResult {
    std::vector<std::string> paths;
    bool truncated = false;
    std::optional<std::string_view> reason;
};

// Compact JSON, keys in declared order.
std::string write_discover_result(const DiscoverResult& r);
void write_discover_item(json::Writer& w, const DiscoverItem& i);
std::string write_glob_result(const GlobResult& r);

}  // namespace orvik::fs
