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
// signals arrive while it waits for events. The settings program is started from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "framework/notifications.h"

namespace korvane::gtk {

struct DesktopBusOptions {
    // The bus to talk to; empty: the session bus of the environment.
    std::string bus_address;
    // The program's name and the name of its desktop entry, as the toasts carry them.
    std::string app_name;
    std::string desktop_entry;
};

std::unique_ptr<fw::ToastClient> make_desktop_bus_toast_client(DesktopBusOptions options);

// Starts the first known notification settings program of the desktop (GNOME, KDE, Xfce): true when
// one started, false when none is installed, or the error of starting it.
Result<bool> start_desktop_notification_settings();

// Text escaped for XML or for the markup of a notification body: "&", "<", ">", the double quote and
// the apostrophe, ampersand first, so that an entity already in the text shows as typed.
std::string escape_toast_xml(std::string_view text);

}  // namespace korvane::gtk
