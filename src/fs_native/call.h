// What every export call shares: argument decoding, the options text, the
// cancel byte, the reasons a result was cut, handing a result to the caller,
// and the export guard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "include/orvik_fs_native.h"
#include "orvik/common/json.h"

// Put in front of the definition of each export.
#define ORVIK_FS_EXPORT extern "C" __attribute__((visibility("default")))

namespace orvik::fs {

// The largest output budget any export accepts.
inline constexpr std::uint64_t OUTPUT_MAX_BYTES = 65536;
// The largest file the diff and the batch read.
inline constexpr std::uint64_t MAX_DIFF_FILE_BYTES = 4194304;
// Arrays and objects nested this deep or deeper fail (the outermost is level 1).
inline constexpr std::size_t JSON_FAIL_DEPTH = 128;

// Why a search, discovery or glob result was cut short.
inline constexpr std::string_view REASON_CANCELLED = "CANCELLED";
inline constexpr std::string_view REASON_TIME_BUDGET = "TIME_BUDGET";
inline constexpr std::string_view REASON_FILE_BUDGET = "FILE_BUDGET";
inline constexpr std::string_view REASON_MATCH_CAP = "MATCH_CAP";
inline constexpr std::string_view REASON_OUTPUT_CAP = "OUTPUT_CAP";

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

// A time budget of 0 counts as 1 ms.
inline std::uint64_t effective_elapsed_ms(std::uint64_t ms) noexcept { return ms == 0 ? 1 : ms; }
// A null, blank or absent text option counts as absent.
std::optional<std::string> non_blank(const std::optional<std::string>& s);

// The "reason" member of a cut-short result: the reason, or null.
void write_reason(json::Writer& w, const std::optional<std::string_view>& reason);

// Hands a finished JSON text to the caller: -1 for a null out-pointer (the
// text is discarded) or a text holding a NUL byte (null is stored); else the
// address of a NUL-terminated copy, released only by orvik_fs_free.
int write_json_out(char** out, std::string_view json) noexcept;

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
    } catch (...) { return -1; }
}

// The library's internal fault: reports the message on standard error and ends
// the process at once (abort). Never returns.
[[noreturn]] void internal_fault(std::string_view message) noexcept;

}  // namespace orvik::fs
