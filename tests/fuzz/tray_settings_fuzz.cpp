// The tray's settings: its command line (the input's NUL-separated words),
// the data folder, the reconcile interval and the language from environment
// values taken from the input.
#include "fuzz_check.h"

#include "config.h"
#include "tray_ui.h"

#include <string>

using namespace orvik::tray;

namespace {
// The environment the readers see: every name gets one of the input's parts.
std::vector<std::string> g_values;
std::optional<std::string> fake_env(const char* name) {
    if (g_values.empty()) return std::nullopt;
    std::size_t h = 0;
    for (const char* p = name; *p; ++p) h = h * 31 + static_cast<unsigned char>(*p);
    const std::string& v = g_values[h % g_values.size()];
    if (v == "-") return std::nullopt;
    return v;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string_view> parts = orvik::fuzz::split_nul(orvik::fuzz::as_text(data, size), 16);
    if (const std::optional<Options> o = parse_options(parts)) {
        if (o->data_dir) {
            bool named = false;
            for (std::size_t i = 0; i + 1 < parts.size(); ++i)
                named |= parts[i] == "--data-dir" && parts[i + 1] == *o->data_dir;
            FUZZ_CHECK(named);
        }
        g_values.assign(parts.begin(), parts.end());
        (void)resolve_data_dir(*o, fake_env);
    }
    g_values.assign(parts.begin(), parts.end());
    const std::uint64_t seconds = read_reconcile_interval(fake_env);
    FUZZ_CHECK(seconds <= MAX_RECONCILE_SECONDS);
    for (std::string_view p : parts) FUZZ_CHECK(parse_reconcile_seconds(p) <= MAX_RECONCILE_SECONDS);
    FUZZ_CHECK(parse_reconcile_seconds(std::nullopt) == DEFAULT_RECONCILE_SECONDS);
    (void)choose_language(fake_env);
    g_values.clear();
    return 0;
}
