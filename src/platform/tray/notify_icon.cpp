#include "orvik/platform/tray/notify_icon.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <clocale>
#include <deque>
#include <map>
#include <mutex>

namespace orvik::platform::tray {

namespace {

std::mutex g_events_mutex;
std::deque<std::string> g_events;

void push_event(std::string id) {
    std::lock_guard<std::mutex> lock(g_events_mutex);
    g_events.push_back(std::move(id));
}

bool g_initialised = false;
bool g_quit_requested = false;
// Set when the connection to the X server broke (the session ended). From then
// on nothing of the toolkit is called again: the icon and the menu went with
// the server, and the toolkit would only report errors about them.
bool g_display_lost = false;

// The toolkit's handler of a broken connection ends the process at once; this
// one lets the program end as it does on any other request to quit.
int on_io_error(Display*) { return 0; }
void on_io_error_exit(Display*, void*) { g_display_lost = true; }

void watch_for_display_loss() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    XSetIOErrorHandler(on_io_error);
    XSetIOErrorExitHandler(GDK_DISPLAY_XDISPLAY(display), on_io_error_exit, nullptr);
}

// GTK never says that there is no notification area; an X11 tray is present
// when something owns the system-tray selection of the screen.
bool notification_area_present() {
    GdkDisplay* display = gdk_display_get_default();
    GdkScreen* screen = gdk_screen_get_default();
    if (!display || !screen || !GDK_IS_X11_DISPLAY(display)) return false;
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
    const Atom atom = XInternAtom(x, name.c_str(), False);
    return atom != None && XGetSelectionOwner(x, atom) != None;
}

}  // namespace

bool init_interface(const char* program_name) {
    if (g_initialised) return true;
    if (program_name) g_set_prgname(program_name);
    // The toolkit would set the locale itself and warn on standard error when
    // the C library lacks the one asked for; here that case quietly falls back
    // to UTF-8 without a language. The menu's texts do not depend on it.
    gtk_disable_setlocale();
    if (!std::setlocale(LC_ALL, "")) std::setlocale(LC_ALL, "C.UTF-8");
    if (!gtk_init_check(nullptr, nullptr)) return false;
    watch_for_display_loss();
    g_initialised = true;
    return true;
}

bool dispatch_pending_events() {
    if (!g_initialised) return true;
    while (!g_display_lost && gtk_events_pending()) gtk_main_iteration_do(FALSE);
    return !g_quit_requested && !g_display_lost;
}

std::optional<std::string> poll_menu_event() {
    std::lock_guard<std::mutex> lock(g_events_mutex);
    if (g_events.empty()) return std::nullopt;
    std::string id = std::move(g_events.front());
    g_events.pop_front();
    return id;
}

// ---------------------------------------------------------------- menu

struct PopupMenu::Impl {
    GtkWidget* menu = nullptr;
    // Ids live here, so the activation callback can point at them.
    std::map<std::string, GtkWidget*, std::less<>> items;
    std::deque<std::string> ids;

    ~Impl() {
        if (menu && !g_display_lost) {
            gtk_widget_destroy(menu);
            g_object_unref(menu);
        }
    }
};

PopupMenu::PopupMenu() : impl_(std::make_unique<Impl>()) {}
PopupMenu::PopupMenu(PopupMenu&&) noexcept = default;
PopupMenu& PopupMenu::operator=(PopupMenu&&) noexcept = default;
PopupMenu::~PopupMenu() = default;

std::optional<PopupMenu> PopupMenu::create() {
    if (!g_initialised) return std::nullopt;
    PopupMenu m;
    m.impl_->menu = gtk_menu_new();
    if (!m.impl_->menu) return std::nullopt;
    g_object_ref_sink(m.impl_->menu);
    return m;
}

bool PopupMenu::append_item(std::string_view id, const std::string& text, bool enabled) {
    if (!impl_ || !impl_->menu || impl_->items.count(id)) return false;
    GtkWidget* item = gtk_menu_item_new_with_label(text.c_str());
    if (!item) return false;
    const std::string& stored = impl_->ids.emplace_back(id);
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                         push_event(*static_cast<std::string*>(data));
                     }),
                     const_cast<std::string*>(&stored));
    gtk_widget_set_sensitive(item, enabled);
    gtk_menu_shell_append(GTK_MENU_SHELL(impl_->menu), item);
    gtk_widget_show(item);
    impl_->items.emplace(std::string(id), item);
    return true;
}

bool PopupMenu::append_separator() {
    if (!impl_ || !impl_->menu) return false;
    GtkWidget* sep = gtk_separator_menu_item_new();
    if (!sep) return false;
    gtk_menu_shell_append(GTK_MENU_SHELL(impl_->menu), sep);
    gtk_widget_show(sep);
    return true;
}

void PopupMenu::set_item_text(std::string_view id, const std::string& text) {
    if (!impl_ || g_display_lost) return;
    auto it = impl_->items.find(id);
    if (it == impl_->items.end()) return;
    gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
    // A hidden menu keeps its old width unless asked to measure again, and a
    // longer line would then be cut off.
    gtk_widget_queue_resize(impl_->menu);
    if (GtkWidget* top = gtk_widget_get_toplevel(impl_->menu)) gtk_widget_queue_resize(top);
}

void PopupMenu::set_item_enabled(std::string_view id, bool enabled) {
    if (!impl_ || g_display_lost) return;
    auto it = impl_->items.find(id);
    if (it != impl_->items.end()) gtk_widget_set_sensitive(it->second, enabled);
}

// ---------------------------------------------------------------- icon

struct NotifyIcon::Impl {
    GtkStatusIcon* icon = nullptr;
    GtkWidget* menu = nullptr;  // owned by the PopupMenu

    ~Impl() {
        if (!icon || g_display_lost) return;
        gtk_status_icon_set_visible(icon, FALSE);
        g_object_unref(icon);
        // Let the X server see the icon go before anything else happens.
        if (GdkDisplay* d = gdk_display_get_default()) gdk_display_flush(d);
    }
};

NotifyIcon::NotifyIcon() : impl_(std::make_unique<Impl>()) {}
NotifyIcon::NotifyIcon(NotifyIcon&&) noexcept = default;
NotifyIcon& NotifyIcon::operator=(NotifyIcon&&) noexcept = default;
NotifyIcon::~NotifyIcon() = default;

namespace {
// At the cursor, moved or flipped to stay on the screen: the menu's size is
// known only once it is shown, so a position computed up front can leave part
// of it off the screen.
void show_menu(GtkStatusIcon* icon, guint button, guint32 time, GtkWidget* menu) {
    GdkEvent* trigger = gtk_get_current_event();
    if (trigger) {
        gtk_menu_popup_at_pointer(GTK_MENU(menu), trigger);
        gdk_event_free(trigger);
    } else {
        gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
    }
}
}  // namespace

std::optional<NotifyIcon> NotifyIcon::create(const std::string& tooltip, PopupMenu& menu,
                                             const IconPixels& px) {
    if (!g_initialised || !menu.impl_ || !menu.impl_->menu) return std::nullopt;
    if (px.width == 0 || px.height == 0 || px.width > 4096 || px.height > 4096 ||
        px.rgba.size() != static_cast<std::size_t>(px.width) * px.height * 4)
        return std::nullopt;
    if (!notification_area_present()) return std::nullopt;

    GBytes* bytes = g_bytes_new(px.rgba.data(), px.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(px.width),
                                  static_cast<int>(px.height), static_cast<int>(px.width * 4));
    g_bytes_unref(bytes);
    if (!pixbuf) return std::nullopt;

    NotifyIcon n;
    n.impl_->icon = gtk_status_icon_new_from_pixbuf(pixbuf);
    g_object_unref(pixbuf);
    if (!n.impl_->icon) return std::nullopt;
    n.impl_->menu = menu.impl_->menu;
    gtk_status_icon_set_tooltip_text(n.impl_->icon, tooltip.c_str());
    gtk_status_icon_set_title(n.impl_->icon, g_get_prgname());
    // Left click (activate) and right click (popup-menu) both open the menu.
    g_signal_connect(n.impl_->icon, "activate", G_CALLBACK(+[](GtkStatusIcon* icon, gpointer menu_widget) {
                         show_menu(icon, 0, gtk_get_current_event_time(), GTK_WIDGET(menu_widget));
                     }),
                     n.impl_->menu);
    g_signal_connect(n.impl_->icon, "popup-menu",
                     G_CALLBACK(+[](GtkStatusIcon* icon, guint button, guint32 time, gpointer menu_widget) {
                         show_menu(icon, button, time, GTK_WIDGET(menu_widget));
                     }),
                     n.impl_->menu);
    gtk_status_icon_set_visible(n.impl_->icon, TRUE);
    return n;
}

void NotifyIcon::set_tooltip(const std::string& text) {
    if (impl_ && impl_->icon && !g_display_lost) gtk_status_icon_set_tooltip_text(impl_->icon, text.c_str());
}

}  // namespace orvik::platform::tray
