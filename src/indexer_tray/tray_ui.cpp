/*
 * Builds the notification-area icon and its menu, and runs the interface loop beside the
 * supervisor. run_tray starts run_supervisor on a second thread and shares two atomics with it.
 * The tray writes the paused flag from Pause and Resume and reads the worker state code, which it
 * combines with the status file into a localised status line about once a second. Exit, a console
 * control event or the stop lock ends the loop; the tray then waits for the supervisor and returns
 * its result. If the interface cannot be built, the supervisor runs on the calling thread instead.
 */
#include "tray_ui.h"

#include <thread>

#include "config.h"
#include "orvik/common/utf.h"
#include "orvik/platform/process.h"
#include "orvik/platform/tray/png.h"
#include "tray_icon.h"

namespace orvik::tray {

namespace ptray = platform::tray;

namespace {
using Clock = std::chrono::steady_clock;

// Both tables follow the numbering of WorkerState, which is what the shared state code carries.
constexpr std::string_view kEnglishLabels[] = {"STANDBY", "INDEXING", "WAITING LOCK", "UNAVAILABLE"};
constexpr std::string_view kSerbianLabels[] = {"МИРОВАЊЕ", "ИНДЕКСИРАЊЕ", "ЧЕКАЊЕ БРАВЕ", "НЕДОСТУПНО"};

std::optional<std::string> unicode_env(GetEnvText env, const char* name) {
    auto v = env(name);
    if (!v || !utf::is_valid_utf8(*v)) return std::nullopt;
    return v;
}
}  // namespace

// ORVIK_LANGUAGE wins whenever it is set and valid UTF-8, and LANG is read only otherwise. The
// match is a case-insensitive prefix, so LANG=sr_RS.UTF-8 or ORVIK_LANGUAGE=SR gives Serbian,
// while anything else, or neither variable, gives English.
UiLanguage choose_language(GetEnvText env) {
    auto text = unicode_env(env, "ORVIK_LANGUAGE");
    if (!text) text = unicode_env(env, "LANG");
    const std::string lower = utf::ascii_lower(text.value_or(""));
    return lower.starts_with("sr") ? UiLanguage::Serbian : UiLanguage::English;
}

UiLanguage choose_language() { return choose_language(process_env); }

std::string_view status_label(UiLanguage lang, std::uint8_t code) {
    if (code > 3) code = 0;
    return lang == UiLanguage::Serbian ? kSerbianLabels[code] : kEnglishLabels[code];
}

std::string format_status_line(UiLanguage lang, std::uint8_t code,
                               const std::optional<StatusSnapshot>& snap) {
    // For Indexing with 120 of 500 items the line reads INDEXING · 120 / 500; with no snapshot the
    // count is 0, and without a total the slash part is left out.
    std::string line(status_label(lang, code));
    line += " \u00b7 ";
    line += std::to_string(snap ? snap->indexed_items : 0);
    if (snap && snap->total_items) {
        line += " / ";
        line += std::to_string(*snap->total_items);
    }
    return line;
}

MenuTexts menu_texts(UiLanguage lang) {
    if (lang == UiLanguage::Serbian) return {"Отвори Orvik", "Паузирај", "Настави", "Изађи"};
    return {"Open Orvik", "Pause", "Resume", "Exit"};
}

IconResult make_tray_icon(std::span<const std::uint8_t> png) {
    auto decoded = ptray::decode_png(png);
    if (!decoded) return {std::nullopt, "Orvik tray icon could not be decoded"};
    if (decoded->width == 0 || decoded->height == 0) return {std::nullopt, "Invalid Orvik tray icon size"};
    // Only 8-bit RGBA is accepted, because the decoded pixels are handed over as IconPixels
    // without conversion.
    if (decoded->color_type != ptray::PngColorType::Rgba || decoded->bit_depth != 8)
        return {std::nullopt, "Orvik tray icon must decode to 8-bit RGBA"};
    ptray::IconPixels px;
    px.width = decoded->width;
    px.height = decoded->height;
    px.rgba = std::move(decoded->pixels);
    return {std::move(px), {}};
}

namespace {

struct TrayParts {
    std::optional<ptray::PopupMenu> menu;
    std::optional<ptray::NotifyIcon> icon;
};

// Steps 2 to 4: nothing when any of them fails.
bool build_interface(UiLanguage lang, TrayParts& parts) {
    if (!ptray::init_interface("orvik-indexer-tray")) return false;
    parts.menu = ptray::PopupMenu::create();
    if (!parts.menu) return false;
    const MenuTexts t = menu_texts(lang);
    const std::string state_label(status_label(lang, 0));
    auto& m = *parts.menu;
    // The state item and Resume start disabled; the refresh in run_tray later fills in the state
    // text and switches which of Pause and Resume is enabled.
    if (!m.append_item("state", state_label, false) || !m.append_separator() ||
        !m.append_item("open", std::string(t.open), true) ||
        !m.append_item("pause", std::string(t.pause), true) ||
        !m.append_item("resume", std::string(t.resume), false) || !m.append_separator() ||
        !m.append_item("exit", std::string(t.exit), true))
        return false;
    IconResult picture = make_tray_icon(TRAY_ICON_PNG);
    if (!picture.pixels) return false;
    // The icon is built on the menu m, and run_tray keeps that order on the way out by destroying
    // the icon before the menu.
    parts.icon = ptray::NotifyIcon::create(state_label, m, *picture.pixels);
    return parts.icon.has_value();
}

bool is_set(const StopFlag& f) { return f.load(std::memory_order_relaxed) != 0; }

}  // namespace

platform::Status run_tray(SupervisorConfig config, const std::string& data_dir,
                          const std::string& own_executable) {
    // The shared flags are copied out before config is moved into the supervisor thread, so the
    // loop keeps its own references to them.
    const SharedFlag worker_state = config.worker_state;
    const SharedFlag paused = config.paused;
    const UiLanguage lang = choose_language();

    TrayParts parts;
    if (!build_interface(lang, parts)) {
        parts.icon.reset();
        parts.menu.reset();
        return run_supervisor(std::move(config), CTRL_FLAG);
    }

    // The loop probes the stop lock from its first turn, possibly before the
    // supervisor thread has made the data folder; a probe in a missing folder
    // counts as a stop. Making the folder here first keeps a first run alive.
    // A folder that cannot be made is the supervisor's start-up error, reported
    // when the tray ends.
    static_cast<void>(create_data_folder(data_dir));

    StopFlag exit_flag{0};
    platform::Status supervisor_result;
    // The thread captures exit_flag and supervisor_result by reference, and both live until the
    // join below. The supervisor stops on exit_flag, not CTRL_FLAG; the loop sets exit_flag when
    // it ends for any reason.
    std::thread supervisor([&supervisor_result, &exit_flag, c = std::move(config)]() mutable {
        supervisor_result = run_supervisor(std::move(c), exit_flag);
    });

    std::optional<std::string> desktop_app;
    {
        std::string path = platform::join_path(platform::parent_path(own_executable), DESKTOP_APP_EXECUTABLE);
        auto info = platform::stat_follow(path);
        // Open starts the desktop application only when a regular file of that name, links
        // followed, sits beside this executable; otherwise the item does nothing.
        if (info && info->type == platform::FileType::Regular) desktop_app = std::move(path);
    }

    auto last_refresh = Clock::now();
    while (true) {
        if (is_set(CTRL_FLAG) || is_set(exit_flag)) break;
        if (stop_requested(data_dir)) break;
        // A false return from dispatch_pending_events ends the loop just as Exit does.
        if (!ptray::dispatch_pending_events()) break;
        while (auto id = ptray::poll_menu_event()) {
            if (*id == "pause") {
                paused->store(1, std::memory_order_relaxed);
            } else if (*id == "resume") {
                paused->store(0, std::memory_order_relaxed);
            } else if (*id == "open") {
                if (desktop_app)
                    (void)platform::Process::start_detached(*desktop_app, {}, platform::ProcessOptions{});
            } else if (*id == "exit") {
                exit_flag.store(1, std::memory_order_relaxed);
            }
        }
        if (Clock::now() - last_refresh >= STATUS_REFRESH_INTERVAL) {
            const bool is_paused = paused->load(std::memory_order_relaxed) != 0;
            // A pause shows as code 2, the WaitingLock label, whatever the worker state is; the
            // status file is read again on every refresh.
            const std::uint8_t code = is_paused ? 2 : worker_state->load(std::memory_order_relaxed);
            const std::string line = format_status_line(lang, code, read_status_file(data_dir));
            parts.menu->set_item_text("state", line);
            parts.icon->set_tooltip(line);
            parts.menu->set_item_enabled("pause", !is_paused);
            parts.menu->set_item_enabled("resume", is_paused);
            last_refresh = Clock::now();
        }
        std::this_thread::sleep_for(TRAY_LOOP_INTERVAL);
    }

    exit_flag.store(1, std::memory_order_relaxed);
    // The icon is removed and its removal dispatched before the join, which can last up to the
    // stop grace while a running worker is stopped; the menu goes last.
    parts.icon.reset();
    ptray::dispatch_pending_events();
    supervisor.join();
    parts.menu.reset();
    return supervisor_result;
}

}  // namespace orvik::tray
