// What every export of the library shares: argument decoding, the options and
// request records with their readers, the result records with their writers,
// handing a result to the caller, the cancel byte, and the export guard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <type_traits>
#include <string>
#include <string_view>
#include <vector>

#include "include/orvik_fs_native.h"
#include "orvik/common/json.h"

// Put in front of the definition of each export.
#define ORVIK_FS_EXPORT extern "C" __attribute__((visibility("default")))

namespace orvik::fs {

// ---- limits shared by the exports ------------------------------------------
inline constexpr std::uint64_t OUTPUT_MAX_BYTES = 65536;
inline constexpr std::uint64_t SEARCH_MAX_CONTEXT = 5;
inline constexpr std::uint64_t SEARCH_MAX_MATCHES = 200;
inline constexpr std::uint64_t SEARCH_OUTPUT_MIN = 128;
inline constexpr std::uint64_t DIFF_MAX_CONTEXT = 20;
inline constexpr std::uint64_t DIFF_OUTPUT_MIN = 256;
inline constexpr std::uint64_t DEFAULT_MAX_DEPTH = 64;
inline constexpr std::uint64_t DEFAULT_MAX_ITEMS = 50000;
inline constexpr std::uint64_t DEFAULT_MAX_ELAPSED_MS = 30000;
inline constexpr std::size_t BATCH_MAX_FILES = 64;
inline constexpr std::uint64_t MAX_DIFF_FILE_BYTES = 4194304;
// Arrays and objects nested this deep or deeper fail (the outermost is level 1).
inline constexpr std::size_t JSON_FAIL_DEPTH = 128;

// ---- reason and status codes -------------------------------------------------
inline constexpr std::string_view REASON_CANCELLED = "CANCELLED";
inline constexpr std::string_view REASON_TIME_BUDGET = "TIME_BUDGET";
inline constexpr std::string_view REASON_FILE_BUDGET = "FILE_BUDGET";
inline constexpr std::string_view REASON_MATCH_CAP = "MATCH_CAP";
inline constexpr std::string_view REASON_OUTPUT_CAP = "OUTPUT_CAP";

inline constexpr std::string_view STATUS_READY = "READY";
inline constexpr std::string_view STATUS_CANCELLED = "CANCELLED";
inline constexpr std::string_view STATUS_REJECTED_PATH = "REJECTED_PATH";
inline constexpr std::string_view STATUS_OVERSIZE = "OVERSIZE";
inline constexpr std::string_view STATUS_DELEGATE_JAVA = "DELEGATE_JAVA";
inline constexpr std::string_view STATUS_SKIPPED_BINARY = "SKIPPED_BINARY";

// ---- arguments ----------------------------------------------------------------
// A text argument: absent for a null pointer or bytes that are not UTF-8.
// The view points into the caller's memory and lives as long as the call.
std::optional<std::string_view> c_str_arg(const char* p) noexcept;

// The caller's cancel byte; null is never cancelled. Read with a single-byte
// atomic load since the caller may write it from another thread.
inline bool cancel_requested(const std::uint8_t* cancel) noexcept {
    return cancel != nullptr && __atomic_load_n(cancel, __ATOMIC_RELAXED) != 0;
}

// Parses a whole JSON text with the library's depth limit.
std::optional<json::Value> parse_json_text(std::string_view text);

// Reads an options text into fields that already hold their defaults: absent
// or blank keeps the defaults (true); otherwise the whole text must be one JSON
// object or array that fits the record.
bool read_options_text(const char* text, std::span<const json::Field> fields);
inline bool read_options_text(const char* text, std::initializer_list<json::Field> fields) {
    return read_options_text(text, std::span<const json::Field>(fields.begin(), fields.size()));
}

// ---- options and request records -------------------------------------------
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
struct DiscoverOptions {
    std::uint64_t maxDepth = DEFAULT_MAX_DEPTH;
    std::uint64_t maxItems = DEFAULT_MAX_ITEMS;
    std::uint64_t maxElapsedMs = DEFAULT_MAX_ELAPSED_MS;
    bool includeIgnored = false;
    std::optional<std::uint64_t> threads;
};
struct DiffOptions {
    std::optional<std::string> root;
    std::uint64_t contextLines = 3;
    std::uint64_t maxOutputBytes = 65536;
    std::optional<std::string> leftLabel;
    std::optional<std::string> rightLabel;
};
struct WatchOptions {
    bool includeIgnored = false;
};
struct PrepareFileRequest {
    std::string path;
    std::string mode;
};
struct PrepareBatchRequest {
    std::string root;
    std::vector<PrepareFileRequest> files;
    std::uint64_t maxFileBytes = 0;
};

// Each reader fails on text that does not fit its record; the option readers
// give the defaults for an absent or blank text. Values are stored as read;
// the clamps below give the effective ones.
std::optional<SearchOptions> read_search_options(const char* text);
std::optional<DiscoverOptions> read_discover_options(const char* text);
std::optional<DiffOptions> read_diff_options(const char* text);
std::optional<WatchOptions> read_watch_options(const char* text);
// The request has no defaults: absent or blank text fails. Also fails for more
// than BATCH_MAX_FILES files or a maxFileBytes of 0.
std::optional<PrepareBatchRequest> read_prepare_batch_request(const char* text);
bool read_prepare_file_request(const json::Value& v, PrepareFileRequest& out);

// Effective values.
struct SearchLimits {
    std::uint64_t contextLines;
    std::uint64_t maxMatches;
    std::uint64_t maxOutputBytes;
    std::uint64_t maxElapsedMs;
};
SearchLimits clamp_search_options(const SearchOptions& o) noexcept;
// A time budget of 0 counts as 1 ms.
inline std::uint64_t effective_elapsed_ms(std::uint64_t ms) noexcept { return ms == 0 ? 1 : ms; }
// A null, blank or absent text option counts as absent.
std::optional<std::string> non_blank(const std::optional<std::string>& s);

// ---- result records ---------------------------------------------------------------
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
struct PreparedFile {
    std::string path;
    std::string_view status;
    std::optional<std::string> sha256;
    std::vector<std::string> chunks;
};
struct PrepareBatchResult {
    std::vector<PreparedFile> files;
    bool cancelled = false;
};
struct DiffResult {
    std::string diff;
    bool truncated = false;
    std::uint64_t leftBytes = 0;
    std::uint64_t rightBytes = 0;
};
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
std::string write_search_result(const SearchResult& r);
void write_search_match(json::Writer& w, const SearchMatch& m);
std::string write_discover_result(const DiscoverResult& r);
void write_discover_item(json::Writer& w, const DiscoverItem& i);
std::string write_glob_result(const GlobResult& r);
std::string write_prepare_batch_result(const PrepareBatchResult& r);
void write_prepared_file(json::Writer& w, const PreparedFile& f);
std::string write_diff_result(const DiffResult& r);
std::string write_watch_poll_result(const WatchPollResult& r);
void write_watch_event(json::Writer& w, const WatchEvent& e);

// Hands a finished JSON text to the caller: -1 for a null out-pointer (the
// text is discarded) or a text holding a NUL byte (null is stored); else the
// address of a NUL-terminated copy, released only by orvik_fs_free.
int write_json_out(char** out, std::string_view json) noexcept;

// ---- the export guard ----------------------------------------------------------------
// Runs an export body; any exception, or a body that gives false, becomes -1,
// so that nothing but a status crosses the interface.
template <class Body>
std::int32_t run_export(Body&& body) noexcept {
    try {
        if constexpr (std::is_same_v<decltype(body()), bool>) {
            return body() ? 0 : -1;
        } else {
            return static_cast<std::int32_t>(body());
        }
    } catch (...) {
        return -1;
    }
}

// The library's internal fault: reports the message on standard error and ends
// the process at once (abort). Never returns.
[[noreturn]] void internal_fault(std::string_view message) noexcept;

}  // namespace orvik::fs
