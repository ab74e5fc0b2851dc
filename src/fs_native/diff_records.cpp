/*
 * Converts the diff call's JSON to and from its records: read_diff_options fills a default
 * DiffOptions through the shared options reader, and write_diff_result emits the result's four
 * fields as one object.
 */
#include "diff_records.h"

namespace orvik::fs {

std::optional<DiffOptions> read_diff_options(const char* text) {
    DiffOptions o;
    // A failed read drops the partly filled record, so callers get either a whole record or none.
    if (!read_options_text(text, {
                                     json::field("root", o.root),
                                     json::field("contextLines", o.contextLines),
                                     json::field("maxOutputBytes", o.maxOutputBytes),
                                     json::field("leftLabel", o.leftLabel),
                                     json::field("rightLabel", o.rightLabel),
                                 }))
        return std::nullopt;
    return o;
}

std::string write_diff_result(const DiffResult& r) {
    json::Writer w;
    w.begin_object();
    w.key("diff").string(r.diff);
    w.key("truncated").boolean(r.truncated);
    w.key("leftBytes").u64(r.leftBytes);
    w.key("rightBytes").u64(r.rightBytes);
    w.end_object();
    return w.take();
}

}  // namespace orvik::fs
