// Notifications on the Linux desktop: the toast client of the framework contract
// (framework/notifications.h) over the desktop's notification service (org.freedesktop.Notifications
// on the session bus, through GDBus), and the desktop's notification settings program.
//
// The service in short: permission is granted while a notification server owns the service's name on
// the bus or the bus can start one for it (a desktop with neither cannot show anything; a server the
// bus starts is started by the first toast); a toast is the title as plain text, the body
// (escaped when the server takes markup in bodies) and one "default" action, whose ActionInvoked
// signal from the server that showed it is the click. NotificationClosed is not listened to: a toast
// that went away simply gets no click.
//
// Every call on the bus has a time-out of fw::kToastCallTimeout: a server that never answers fails
// its request instead of holding the client's owner, and the requests queued behind it.
//
// Threads: the client is made on any thread and used on its owner's, which iterates a GLib main
// context of the client's own (pushed as that thread's default from start() on) so that the bus's
// signals arrive while it waits for events. The settings program is started from any thread (the
// opener starts it on a worker: opener.h).
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.h"
#include "framework/notifications.h"

namespace korvane::gtk {

// A connection to a bus opened on a thread of its own as soon as this is made, so that the first
// toast, which comes while the start is still busy, does not wait for the bus's handshake.
// Threads: made and destroyed on any thread; take() from any thread, once.
class PreparedSessionBus {
public:
    // `address` empty: the session bus of the environment.
    static std::shared_ptr<PreparedSessionBus> open(std::string address = {});
    // Cancels a handshake still under way and waits for its thread; closes a connection never taken.
    ~PreparedSessionBus();
    PreparedSessionBus(const PreparedSessionBus&) = delete;
    PreparedSessionBus& operator=(const PreparedSessionBus&) = delete;

    // The connection (a reference that becomes the caller's), waiting for the handshake to end; null
    // when it failed or was taken before.
    GDBusConnection* take();

private:
    PreparedSessionBus();

    GCancellable* m_cancel;
    std::thread m_thread;
    GDBusConnection* m_bus = nullptr;  // written by m_thread, read after it was joined
    std::atomic<bool> m_taken = false;
};

struct DesktopBusOptions {
    // The bus to talk to; empty: the session bus of the environment.
    std::string bus_address;
    // The program's name and the name of its desktop entry, as the toasts carry them.
    std::string app_name;
    std::string desktop_entry;
    // A connection to the same bus opened ahead, taken by the first start() instead of opening one; a
    // failed one is opened again there, which then says why.
    std::shared_ptr<PreparedSessionBus> prepared;
};

std::unique_ptr<fw::ToastClient> make_desktop_bus_toast_client(DesktopBusOptions options);

// Starts the first known notification settings program of the desktop (GNOME, KDE, Xfce): true when
// one started, false when none is installed, or the error of starting it.
Result<bool> start_desktop_notification_settings();

// Text escaped for XML or for the markup of a notification body: "&", "<", ">", the double quote and
// the apostrophe, ampersand first, so that an entity already in the text shows as typed.
std::string escape_toast_xml(std::string_view text);

}  // namespace korvane::gtk
