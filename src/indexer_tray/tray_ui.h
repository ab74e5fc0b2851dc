// The notification-area icon, its menu and the interface loop.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lock_files.h"
#include "orvik/platform/tray/notify_icon.h"
#include "runner.h"

namespace orvik::tray {

enum class UiLanguage : std::uint8_t { English, Serbian };

inline constexpr std::string_view DESKTOP_APP_EXECUTABLE = "Orvik";
inline constexpr Duration TRAY_LOOP_INTERVAL{50};
inline constexpr Duration STATUS_REFRESH_INTERVAL{1000};

using GetEnvText = std::optional<std::string> (*)(const char* name);
UiLanguage choose_language(GetEnvText env);
UiLanguage choose_language();

// The label of a state code (any code above 3 shows as 0).
std::string_view status_label(UiLanguage lang, std::uint8_t code);
std::string format_status_line(UiLanguage lang, std::uint8_t code,
                               const std::optional<StatusSnapshot>& snapshot);

struct MenuTexts {
    std::string_view open, pause, resume, exit;
};
MenuTexts menu_texts(UiLanguage lang);

// The picture as icon pixels; the error text says what was wrong.
struct IconResult {
    std::optional<platform::tray::IconPixels> pixels;
    std::string_view error;
};
IconResult make_tray_icon(std::span<const std::uint8_t> png);

platform::Status run_tray(SupervisorConfig config, const std::string& data_dir,
                          const std::string& own_executable);

}  // namespace orvik::tray
