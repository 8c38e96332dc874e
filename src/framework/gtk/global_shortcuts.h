// System-wide keyboard shortcuts on X11: a passive key grab on the root window for each combination
// of the shortcut's modifiers with the lock keys (NumLock, CapsLock, ScrollLock), so the shortcut
// fires whatever locks are on. A grab that another client holds (BadAccess) is an error. Presses and
// releases arrive through a GDK event filter on the root window; auto-repeat presses are dropped.
// Owner: the GTK backend. Main thread only; the handler is called on the main loop.
#pragma once

#include <gdk/gdk.h>

#include <functional>
#include <vector>

#include "base/result.h"
#include "framework/shortcut.h"

namespace korvane::gtk {

class GlobalShortcuts {
public:
    using Handler = std::function<void(const fw::Shortcut&, fw::ShortcutState)>;

    explicit GlobalShortcuts(Handler handler) : m_handler(std::move(handler)) {}
    ~GlobalShortcuts();
    GlobalShortcuts(const GlobalShortcuts&) = delete;
    GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

    Result<void> grab(const fw::Shortcut& shortcut);
    Result<void> ungrab(const fw::Shortcut& shortcut);

private:
    struct Grab {
        fw::Shortcut shortcut;
        unsigned int keycode;
        unsigned int modifiers;
        bool pressed = false;
    };

    static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer data);

    Handler m_handler;
    std::vector<Grab> m_grabs;
    bool m_filter_installed = false;
};

}  // namespace korvane::gtk
