// Notifications on the Linux desktop: the toast platform of the notification worker over the
// desktop's notification service (org.freedesktop.Notifications on the session bus, through GDBus),
// and the desktop's notification settings program. GLib stays inside notification_desktop_bus.cpp.
//
// The service in short: permission is granted while a notification server owns the service's name on
// the bus or the bus can start one for it (a desktop with neither cannot show anything; a server the
// bus starts is started by the first toast); a toast is the title as plain text, the body
// (escaped when the server takes markup in bodies) and one "default" action, whose ActionInvoked
// signal from the server that showed it is the click. NotificationClosed is not listened to: a toast
// that went away simply gets no click.
//
// Every call on the bus has a time-out of 4 s, well under the 10 s a command waits: a server that
// never answers fails its request instead of holding the worker, and the requests queued behind it,
// past their wait.
//
// Threads: the backend is created and used on the worker thread, which iterates a GLib main context of
// its own so that the bus's signals arrive while it waits for requests. The settings program is
// started from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "integrations/notification_worker.h"

namespace korvane::integrations {

struct DesktopBusOptions {
    // The bus to talk to; empty: the session bus of the environment.
    std::string bus_address;
};

std::unique_ptr<ToastBackend> make_desktop_bus_toast_backend(DesktopBusOptions options = {});

// Starts the first known notification settings program of the desktop (GNOME, KDE, Xfce): true when
// one started, false when none is installed, or the error of starting it.
Result<bool> start_desktop_notification_settings();

// The product's services: toasts on the session bus and the desktop's settings program.
NotificationServices desktop_notification_services();

}  // namespace korvane::integrations
