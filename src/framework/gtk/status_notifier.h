// The tray icon as a freedesktop StatusNotifierItem on the session bus, with its menu exported as
// com.canonical.dbusmenu. The item registers with org.kde.StatusNotifierWatcher whenever a watcher is
// on the bus (also one that starts later), so building it never fails for want of a tray host.
// Without a session bus, without a watcher, or with a watcher that has no host registered, the icon
// is not displayed and nothing else would tell the user: that is written once, as kNoHostLine, or as
// kNoHostWithoutWindowLine when no window of the program is shown then.
// Activate(x, y) is reported as a left-button click (button up) at (x, y): the protocol carries no
// button states. The icon is offered at the small sizes panels draw and one larger (IconPixmap), not
// as the one large bitmap it is given. A hidden icon gives up its bus name, so every host drops it.
// Owner: the GTK backend. Main thread only; the sink is called on the main loop.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>

#include "framework/backend.h"

namespace korvane::gtk {

class StatusNotifierItem final : public fw::NativeTray {
public:
    // `bus` may be null (no session bus): the icon then exists but is never displayed.
    StatusNotifierItem(GDBusConnection* bus, const fw::TraySpec& spec, fw::TraySink& sink);
    // On a connection of its own to the bus at `bus_address` (empty: none), opened in the background
    // so that building the icon does not wait for the bus's handshake; until it is open the icon is
    // not displayed, and a bus that cannot be reached is as no bus.
    StatusNotifierItem(const std::string& bus_address, const fw::TraySpec& spec, fw::TraySink& sink);
    ~StatusNotifierItem() override;

    Result<void> set_visible(bool visible) override;
    // Visible, published, registered with a watcher, and that watcher says a host shows items.
    bool is_displayed() override;

    // The bus name the item is published under while visible (empty while hidden or without a bus).
    const std::string& bus_name() const { return m_bus_name; }

    static constexpr const char* kItemPath = "/StatusNotifierItem";
    // The line when no tray host shows the icon, as a window of the program is shown or not (a start
    // with --background): what the user can do without the icon.
    static constexpr const char* kNoHostLine =
        "[tray] no tray host is running: the tray icon is not shown, and closing the main window quits "
        "the program";
    static constexpr const char* kNoHostWithoutWindowLine =
        "[tray] no tray host is running: the tray icon is not shown, and no window of the program is "
        "open: start korvane again to show the main window (closing it then quits the program)";
    static constexpr const char* kMenuPath = "/MenuBar";

private:
    // The connection's handshake under way; the item it was for is null once that item has gone.
    struct PendingConnection {
        StatusNotifierItem* item;
    };

    // Takes a reference to `bus` (null: none) and publishes the item on it.
    void attach(GDBusConnection* bus);
    void publish();
    void unpublish();
    void register_with_watcher();
    // Asks the watcher that just appeared whether a host shows its items.
    void check_host_registered();
    void report_no_host();
    // Tells the sink when a host to show the icon came or went (the first time when one is found).
    void report_host();
    GVariant* item_property(const char* name);
    GVariant* menu_layout();
    GVariant* menu_item_properties(int index);

    static void on_item_call(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                             GDBusMethodInvocation*, gpointer);
    static GVariant* on_item_get(GDBusConnection*, const char*, const char*, const char*, const char*,
                                 GError**, gpointer);
    static void on_menu_call(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                             GDBusMethodInvocation*, gpointer);
    static GVariant* on_menu_get(GDBusConnection*, const char*, const char*, const char*, const char*,
                                 GError**, gpointer);

    fw::TraySpec m_spec;
    fw::TraySink& m_sink;
    GDBusConnection* m_bus = nullptr;
    guint m_item_registration = 0;
    guint m_menu_registration = 0;
    guint m_name_owner = 0;
    guint m_watcher_watch = 0;
    // The watcher's signals that a host came or went.
    guint m_host_signal = 0;
    // Cancels the host query when the item goes first.
    GCancellable* m_cancellable = nullptr;
    PendingConnection* m_pending = nullptr;
    // The icon's pixmaps at the sizes hosts draw, made when a host first asks for them.
    GVariant* m_pixmaps = nullptr;
    std::string m_bus_name;
    // The name the present watcher knows, so one name is registered once per watcher.
    std::string m_registered_name;
    bool m_watcher_present = false;
    bool m_visible = true;
    bool m_name_acquired = false;
    bool m_no_host_reported = false;
    // The present watcher's last answer on whether a host is registered (false until it comes).
    bool m_host_registered = false;
    // What report_host last told the sink.
    bool m_host_reported = false;
};

}  // namespace korvane::gtk
