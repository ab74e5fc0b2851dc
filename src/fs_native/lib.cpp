/*
 * Turns the C interface's arguments and JSON options into request structs, and turns result
 * structs back into JSON texts for the caller. Argument texts go through c_str_arg, which treats
 * null or invalid UTF-8 as absent. Each option reader binds JSON keys to struct fields. Each
 * write_* function builds one object with a json::Writer, and write_json_out copies the finished
 * text into malloc'd memory owned by the caller. internal_fault reports a message on standard
 * error and aborts.
 */
#include "lib.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "orvik/common/utf.h"

namespace orvik::fs {

std::optional<std::string_view> c_str_arg(const char* p) noexcept {
    if (p == nullptr) return std::nullopt;
    std::string_view s(p, std::strlen(p));
    if (!utf::is_valid_utf8(s)) return std::nullopt;
    return s;
}

std::optional<json::Value> parse_json_text(std::string_view text) {
    return json::parse(text, JSON_FAIL_DEPTH - 1);
}

bool read_options_text(const char* text, std::span<const json::Field> fields) {
    auto s = c_str_arg(text);
    // Null, invalid UTF-8 or blank options mean defaults: success, with the struct untouched. Only
    // text that fails to parse, or fails to read as the fields, is an error.
    if (!s || utf::is_blank(*s)) return true;
    auto v = parse_json_text(*s);
    if (!v) return false;
    return json::read_record(*v, fields);
}

std::optional<SearchOptions> read_search_options(const char* text) {
    SearchOptions o;
    // Each field binds a JSON key to a member of o; a failed read yields no options at all, not
    // partial ones.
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

std::optional<DiscoverOptions> read_discover_options(const char* text) {
    DiscoverOptions o;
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

std::optional<DiffOptions> read_diff_options(const char* text) {
    DiffOptions o;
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

std::optional<WatchOptions> read_watch_options(const char* text) {
    WatchOptions o;
    if (!read_options_text(text, {json::field("includeIgnored", o.includeIgnored)})) return std::nullopt;
    return o;
}

bool read_prepare_file_request(const json::Value& v, PrepareFileRequest& out) {
    return json::read_record(v, {
        json::field("path", out.path, json::Need::Required),
        json::field("mode", out.mode, json::Need::Required),
    });
}

std::optional<PrepareBatchRequest> read_prepare_batch_request(const char* text) {
    auto s = c_str_arg(text);
    // Unlike options, the request has no blank shortcut: absent text or invalid UTF-8 fails.
    if (!s) return std::nullopt;
    auto v = parse_json_text(*s);
    if (!v) return std::nullopt;
    PrepareBatchRequest r;
    // "files" must be an array of at most BATCH_MAX_FILES items, each with path and mode; one bad
    // item rejects the whole request.
    auto read_files = [&r](const json::Value& a) {
        if (!a.is_array()) return false;
        if (a.items.size() > BATCH_MAX_FILES) return false;
        // Clearing first keeps r.files to this array's items alone if the reader runs more than
        // once.
        r.files.clear();
        r.files.reserve(a.items.size());
        for (const auto& item : a.items) {
            PrepareFileRequest f;
            if (!read_prepare_file_request(item, f)) return false;
            r.files.push_back(std::move(f));
        }
        return true;
    };
    if (!json::read_record(*v, {
            json::field("root", r.root, json::Need::Required),
            json::field("files", read_files, json::Need::Required),
            json::field("maxFileBytes", r.maxFileBytes, json::Need::Required),
        }))
        return std::nullopt;
    // A maxFileBytes of 0 is refused even though the key is present.
    if (r.maxFileBytes == 0) return std::nullopt;
    return r;
}

SearchLimits clamp_search_options(const SearchOptions& o) noexcept {
    SearchLimits l{};
    // Caller values are forced into fixed ranges: maxMatches 0 becomes 1, and a maxOutputBytes
    // below SEARCH_OUTPUT_MIN is raised to it.
    l.contextLines = std::min(o.contextLines, SEARCH_MAX_CONTEXT);
    l.maxMatches = std::clamp<std::uint64_t>(o.maxMatches, 1, SEARCH_MAX_MATCHES);
    l.maxOutputBytes = std::clamp(o.maxOutputBytes, SEARCH_OUTPUT_MIN, OUTPUT_MAX_BYTES);
    l.maxElapsedMs = effective_elapsed_ms(o.maxElapsedMs);
    return l;
}

// Absent and blank strings both become nullopt, so callers test only one case.
std::optional<std::string> non_blank(const std::optional<std::string>& s) {
    if (!s || utf::is_blank(*s)) return std::nullopt;
    return s;
}

std::string_view watch_kind_name(WatchKind k) noexcept {
    switch (k) {
        case WatchKind::CREATE: return "CREATE";
        case WatchKind::MODIFY: return "MODIFY";
        case WatchKind::DELETE: return "DELETE";
    }
    // Reached only for a value outside the three enumerators, which is reported as MODIFY.
    return "MODIFY";
}

namespace {
void write_reason(json::Writer& w, const std::optional<std::string_view>& reason) {
    // The key is always written, as null when there is no reason, so every result carries it.
    w.key("reason");
    if (reason) w.string(*reason);
    else w.null();
}
}  // namespace

void write_search_match(json::Writer& w, const SearchMatch& m) {
    w.begin_object();
    w.key("relativePath").string(m.relativePath);
    w.key("lineNumber").u64(m.lineNumber);
    w.key("line").string(m.line);
    // Empty context lists are left out of the object, unlike every other key.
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
    w.begin_object().key("matches").begin_array();
    for (const auto& m : r.matches) write_search_match(w, m);
    w.end_array();
    w.key("truncated").boolean(r.truncated);
    write_reason(w, r.reason);
    w.end_object();
    return w.take();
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
    // Per item: the path, an eighth more for escapes, and 72 bytes for the keys and numbers; a
    // 40-byte path counts 117.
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
    // Each path costs its length, an eighth more for escapes, and 3 for its quotes and comma; 16
    // bytes count 21.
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

void write_prepared_file(json::Writer& w, const PreparedFile& f) {
    w.begin_object();
    w.key("path").string(f.path);
    w.key("status").string(f.status);
    // A missing hash is written as null.
    w.key("sha256").string_or_null(f.sha256);
    w.key("chunks").begin_array();
    for (const auto& c : f.chunks) w.string(c);
    w.end_array();
    w.end_object();
}

std::string write_prepare_batch_result(const PrepareBatchResult& r) {
    json::Writer w;
    w.begin_object().key("files").begin_array();
    for (const auto& f : r.files) write_prepared_file(w, f);
    w.end_array();
    w.key("cancelled").boolean(r.cancelled);
    w.end_object();
    return w.take();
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

int write_json_out(char** out, std::string_view json) noexcept {
    // Without an out-pointer there is nowhere to store the result.
    if (out == nullptr) return -1;
    // A NUL inside the JSON would end the C string early, so such a text is refused and *out is
    // cleared.
    if (json.find('\0') != std::string_view::npos) {
        *out = nullptr;
        return -1;
    }
    // malloc pairs with the free in orvik_fs_free, the only release path.
    char* text = static_cast<char*>(std::malloc(json.size() + 1));
    // On allocation failure *out is left as it was.
    if (text == nullptr) return -1;
    std::memcpy(text, json.data(), json.size());
    // NUL-terminated, so C callers can read it as a string.
    text[json.size()] = '\0';
    *out = text;
    return 0;
}

void internal_fault(std::string_view message) noexcept {
    static constexpr char prefix[] = "orvik_fs_native: internal fault: ";
    // write(2) directly: the fault may come from a state where stdio is unusable.
    [[maybe_unused]] ssize_t r = ::write(STDERR_FILENO, prefix, sizeof prefix - 1);
    r = ::write(STDERR_FILENO, message.data(), message.size());
    r = ::write(STDERR_FILENO, "\n", 1);
    // abort raises SIGABRT and never returns, so no caller sees a failure code.
    std::abort();
}

}  // namespace orvik::fs
