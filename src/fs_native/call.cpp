/*
 * Holds the helpers that the export calls share. They decode C string arguments, parse JSON and
 * options text, write the reason member, hand a result to the caller as malloc'd text, and report
 * an internal fault before aborting.
 */
#include "call.h"

#include <unistd.h>
#include <cstdlib>
#include <cstring>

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
    // Null, non-UTF-8 and blank text all keep the defaults and report success.
    if (!s || utf::is_blank(*s)) return true;
    auto v = parse_json_text(*s);
    if (!v) return false;
    return json::read_record(*v, fields);
}

std::optional<std::string> non_blank(const std::optional<std::string>& s) {
    if (!s || utf::is_blank(*s)) return std::nullopt;
    return s;
}

void write_reason(json::Writer& w, const std::optional<std::string_view>& reason) {
    w.key("reason");
    if (reason)
        w.string(*reason);
    else
        w.null();
}

int write_json_out(char** out, std::string_view json) noexcept {
    if (out == nullptr) return -1;
    // A NUL inside the text would make the caller's NUL-terminated copy end early, so it is
    // refused.
    if (json.find('\0') != std::string_view::npos) {
        *out = nullptr;
        return -1;
    }
    // malloc pairs with the free in orvik_fs_free, the only release path.
    char* text = static_cast<char*>(std::malloc(json.size() + 1));
    // On a failed allocation *out is not written.
    if (text == nullptr) return -1;
    std::memcpy(text, json.data(), json.size());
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
    std::abort();
}

}  // namespace orvik::fs
