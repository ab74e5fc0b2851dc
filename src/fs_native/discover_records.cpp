/*
 * Converts discovery and glob records to and from JSON: options are read into a default
 * DiscoverOptions through the shared reader, and results are written as compact objects whose
 * buffer is sized from the paths before any output.
 */
#include "discover_records.h"

namespace orvik::fs {

std::optional<DiscoverOptions> read_discover_options(const char* text) {
    DiscoverOptions o;
    // A failed read drops the partly filled record.
    if (!read_options_text(text, {
                                     json::field("maxDepth", o.maxDepth),
                                     json::field("maxItems", o.maxItems),
                                     json::field("maxElapsedMs", o.maxElapsedMs),
                                     json::field("includeIgnored", o.includeIgnored),
                                     json::field("threads", o.threads),
                                 }))
        return std::nullopt;
    return o;
}

void write_discover_item(json::Writer& w, const DiscoverItem& i) {
    w.begin_object();
    w.key("relativePath").string(i.relativePath);
    w.key("sizeBytes").u64(i.sizeBytes);
    w.key("lastModifiedMillis").i64(i.lastModifiedMillis);
    w.end_object();
}

std::string write_discover_result(const DiscoverResult& r) {
    // Sized up front: a list of tens of thousands of items would otherwise be
    // copied into fresh memory at every doubling.
    std::size_t estimate = 128;
    // Per item: the path, an eighth more for escapes, and 72 bytes for keys and numbers; a 40-byte
    // path adds 117.
    for (const auto& i : r.items) estimate += i.relativePath.size() + i.relativePath.size() / 8 + 72;
    json::Writer w(json::Writer::Style::Compact, estimate);
    w.begin_object().key("items").begin_array();
    for (const auto& i : r.items) write_discover_item(w, i);
    w.end_array();
    w.key("truncated").boolean(r.truncated);
    write_reason(w, r.reason);
    w.key("inaccessibleEntries").u64(r.inaccessibleEntries);
    w.end_object();
    return w.take();
}

std::string write_glob_result(const GlobResult& r) {
    std::size_t estimate = 128;
    // Per path: the path, an eighth for escapes, and 3 bytes for its quotes and comma.
    for (const auto& p : r.paths) estimate += p.size() + p.size() / 8 + 3;
    json::Writer w(json::Writer::Style::Compact, estimate);
    w.begin_object().key("paths").begin_array();
    for (const auto& p : r.paths) w.string(p);
    w.end_array();
    w.key("truncated").boolean(r.truncated);
    write_reason(w, r.reason);
    w.end_object();
    return w.take();
}

}  // namespace orvik::fs
