// File discovery (parallel walk) and glob listing (sequential walk).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discover_records.h"
#include "walker.h"

namespace orvik::fs {

// A batch is moved into the shared list once it holds more than 255 items.
inline constexpr std::size_t DISCOVER_BATCH_FLUSH = 256;

// What the worker threads of one discovery call share.
struct DiscoverShared {
    std::string root;  // canonical
    const std::uint8_t* cancel = nullptr;
    std::chrono::steady_clock::time_point deadline;
    std::uint64_t maxItems = 0;

    // The shared list, kept as the batches the threads handed over, so that
    // a flush moves one vector and the list never grows by copying.
    std::mutex items_mu;
    std::vector<std::vector<DiscoverItem>> batches;
    std::mutex reason_mu;
    std::optional<std::string_view> reason;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> item_counter{0};
    std::atomic<std::uint64_t> inaccessible{0};

    // The first reason set wins.
    void set_reason(std::string_view r);
    // Every item handed over, in one list (after the walk).
    std::vector<DiscoverItem> take_items();
    std::optional<std::string_view> current_reason();
};

struct DiscoverVisitor {
    DiscoverShared* shared = nullptr;
    std::vector<DiscoverItem> batch;
};

DiscoverVisitor make_discover_visitor(DiscoverShared& shared);
void flush_discover_batch(DiscoverVisitor& visitor);
WalkControl visit_discover_entry(DiscoverVisitor& visitor, const WalkItem& item);

// Milliseconds since 1970 with fractions dropped; 0 before 1970.
std::int64_t last_modified_millis(std::int64_t sec, std::int64_t nsec) noexcept;

// The whole call after the arguments are decoded; none when the root is refused.
std::optional<DiscoverResult> run_discover(std::string_view root, const DiscoverOptions& options,
                                           const std::uint8_t* cancel);
// None when the root is refused or the pattern does not compile.
std::optional<GlobResult> run_glob(std::string_view root, std::string_view pattern,
                                   const DiscoverOptions& options, const std::uint8_t* cancel);

}  // namespace orvik::fs
