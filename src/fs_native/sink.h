// The sink of one file's matches: applies the match cap, the output budget
// and the context window to what the line searcher hands it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "paths.h"
#include "search_records.h"

namespace orvik::fs {

// What the sinks of one search call share.
struct CallState {
    SearchResult result;
    std::uint64_t output_cost = 0;
    SearchLimits limits{};
};

enum class ContextKind : std::uint8_t { Before, After, Other };

// The text form of a line: lossy UTF-8, no trailing "\r" or "\n", cut to limit.
Truncated line_text(std::string_view raw, std::size_t limit, std::string& storage);

class SearchSink {
public:
    SearchSink(CallState& call, const std::string& relative_path) : call_(call), path_(relative_path) {}

    // Continue (true) or stop this file (false).
    bool on_search_match(std::string_view line, std::uint64_t line_number);
    void on_search_context(std::string_view line, ContextKind kind);

private:
    std::uint64_t before_context_cost() const;

    CallState& call_;
    const std::string& path_;
    std::vector<std::string> pending_;
    std::uint64_t after_left_ = 0;
};

}  // namespace orvik::fs
