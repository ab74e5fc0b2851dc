// A notification-area icon with a tooltip and a popup menu (GTK 3 on X11).
// Everything here runs on the thread that called init_interface().
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::platform::tray {

// Connects to the display once; false when there is none.
bool init_interface(const char* program_name);

// Dispatches every pending event of the interface without waiting. Returns
// false when the interface asked the program to quit or the display went away
// (the end of the session); after the latter the menu and the icon are gone
// and their objects only release memory.
bool dispatch_pending_events();

// Takes the next menu event (the clicked item's id) without waiting.
std::optional<std::string> poll_menu_event();

class PopupMenu {
public:
    static std::optional<PopupMenu> create();
    PopupMenu(PopupMenu&&) noexcept;
    PopupMenu& operator=(PopupMenu&&) noexcept;
    ~PopupMenu();

    bool append_item(std::string_view id, const std::string& text, bool enabled);
    bool append_separator();
    void set_item_text(std::string_view id, const std::string& text);
    void set_item_enabled(std::string_view id, bool enabled);

    struct Impl;

private:
    PopupMenu();
    std::unique_ptr<Impl> impl_;
    friend class NotifyIcon;
};

struct IconPixels {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
};

class NotifyIcon {
public:
    // Fails when the picture is unusable or no notification area is there.
    static std::optional<NotifyIcon> create(const std::string& tooltip, PopupMenu& menu,
                                            const IconPixels& icon);
    NotifyIcon(NotifyIcon&&) noexcept;
    NotifyIcon& operator=(NotifyIcon&&) noexcept;
    // Removes the icon from the notification area at once.
    ~NotifyIcon();

    void set_tooltip(const std::string& text);

    struct Impl;

private:
    NotifyIcon();
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvik::platform::tray
