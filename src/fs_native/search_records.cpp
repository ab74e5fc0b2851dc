/*
 * Reads the search options from JSON text into SearchOptions and turns them into effective
 * SearchLimits by clamping each value to its range. It also writes a result and its matches back
 * as compact JSON. Reading and clamping are separate steps: read_search_options keeps values as
 * given, and run_search later calls clamp_search_options on them.
 */
#include "search_records.h"

#include <algorithm>

namespace orvik::fs {

std::optional<SearchOptions> read_search_options(const char* text) {
    SearchOptions o;
    // The field bindings write straight into o; on failure the partly filled record is dropped and
    // none is returned.
    if (!read_options_text(text, {
                                     json::field("regex", o.regex),
                                     json::field("caseSensitive", o.caseSensitive),
                                     json::field("includeGlob", o.includeGlob),
                                     json::field("contextLines", o.contextLines),
                                     json::field("maxMatches", o.maxMatches),
                                     json::field("maxOutputBytes", o.maxOutputBytes),
                                     json::field("maxElapsedMs", o.maxElapsedMs),
                                     json::field("includeIgnored", o.includeIgnored),
                                     json::field("maxDepth", o.maxDepth),
                                 }))
        return std::nullopt;
    return o;
}

SearchLimits clamp_search_options(const SearchOptions& o) noexcept {
    SearchLimits l{};
    // There is no lower bound here: 0 means no context lines, and 9 becomes 5.
    l.contextLines = std::min(o.contextLines, SEARCH_MAX_CONTEXT);
    // A maxMatches of 0 becomes 1, so at least one match can be returned; 1000 becomes 200.
    l.maxMatches = std::clamp<std::uint64_t>(o.maxMatches, 1, SEARCH_MAX_MATCHES);
    // The budget never falls below 128 bytes, which is above the 64-byte fixed charge the sink
    // makes for each match.
    l.maxOutputBytes = std::clamp(o.maxOutputBytes, SEARCH_OUTPUT_MIN, OUTPUT_MAX_BYTES);
    // The elapsed-time limit is resolved by effective_elapsed_ms rather than clamped here.
    l.maxElapsedMs = effective_elapsed_ms(o.maxElapsedMs);
    return l;
}

void write_search_match(json::Writer& w, const SearchMatch& m) {
    w.begin_object();
    w.key("relativePath").string(m.relativePath);
    w.key("lineNumber").u64(m.lineNumber);
    w.key("line").string(m.line);
    // Empty context lists are left out of the object instead of being written as empty arrays.
    if (!m.beforeContext.empty()) {
        w.key("beforeContext").begin_array();
        for (const auto& s : m.beforeContext) w.string(s);
        w.end_array();
    }
    if (!m.afterContext.empty()) {
        w.key("afterContext").begin_array();
        for (const auto& s : m.afterContext) w.string(s);
        w.end_array();
    }
    w.end_object();
}

std::string write_search_result(const SearchResult& r) {
    json::Writer w;
    // Matches are written first, then truncated, then the reason, so the keys follow the record's
    // declared order.
    w.begin_object().key("matches").begin_array();
    for (const auto& m : r.matches) write_search_match(w, m);
    w.end_array();
    w.key("truncated").boolean(r.truncated);
    write_reason(w, r.reason);
    w.end_object();
    return w.take();
}

}  // namespace orvik::fs
