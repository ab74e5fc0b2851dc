// The watch calls' options and poll result records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "call.h"

namespace orvik::fs {

struct WatchOptions {
    bool includeIgnored = false;
};
// Fails on text that does not fit the record; absent or blank text gives the
// defaults.
std::optional<WatchOptions> read_watch_options(const char* text);

enum class WatchKind : std::uint8_t { CREATE = 0, MODIFY = 1, DELETE = 2 };
std::string_view watch_kind_name(WatchKind k) noexcept;
struct WatchEvent {
    std::string relativePath;
    WatchKind kind = WatchKind::CREATE;
};
struct WatchPollResult {
    std::vector<WatchEvent> events;
    bool overflow = false;
};

// Compact JSON, keys in declared order.
std::string write_watch_poll_result(const WatchPollResult& r);
void write_watch_event(json::Writer& w, const WatchEvent& e);

}  // namespace orvik::fs
