/*
 * Reads a watch's options from JSON text and writes a poll result as compact JSON: one object
 * holding an "events" array of relativePath and kind objects, followed by the overflow flag.
 */
#include "watch_records.h"

namespace orvik::fs {

std::optional<WatchOptions> read_watch_options(const char* text) {
    WatchOptions o;
    if (!read_options_text(text, {json::field("includeIgnored", o.includeIgnored)})) return std::nullopt;
    return o;
}

std::string_view watch_kind_name(WatchKind k) noexcept {
    switch (k) {
        case WatchKind::CREATE: return "CREATE";
        case WatchKind::MODIFY: return "MODIFY";
        case WatchKind::DELETE: return "DELETE";
    }
    // A kind outside the three enumerators is written as MODIFY, so the output never carries an
    // empty or unknown kind name.
    return "MODIFY";
}

void write_watch_event(json::Writer& w, const WatchEvent& e) {
    w.begin_object();
    w.key("relativePath").string(e.relativePath);
    w.key("kind").string(watch_kind_name(e.kind));
    w.end_object();
}

std::string write_watch_poll_result(const WatchPollResult& r) {
    json::Writer w;
    w.begin_object().key("events").begin_array();
    for (const auto& e : r.events) write_watch_event(w, e);
    w.end_array();
    w.key("overflow").boolean(r.overflow);
    w.end_object();
    return w.take();
}

}  // namespace orvik::fs
