// ShellState: the shell's own managed state (the pop-overs' sessions, the tray, the global shortcuts,
// the settings tab and lock, quitting). Registered once, with the core's DesktopState, while the
// application is built; the framework hands every command and callback a reference to it, and it
// lives until the process ends.
//
// Every field but the three flags sits behind a lock of its own (`Guarded`: a holder that fails
// leaves it poisoned, and every later user reports its unavailable-state text instead of crashing).
// The flags are atomics read and written without a lock. No value of the settings file is kept here:
// whoever needs one reads "desktop-settings.json" again. Any thread.
//
// Lock order: `settings_lock` is taken before any other lock of this state that the same writer
// takes (the shortcut slots) and released last. No lock here is held while waiting for the main
// thread, except `settings_lock` around main-thread work that itself takes no lock of this state.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "base/guarded.h"
#include "base/url.h"
#include "framework/abort.h"
#include "framework/clock.h"

namespace korvane::shell {

// The pop-over windows' session numbers, from one counter shared by every label.
struct PopoverSessions {
    std::map<std::string, uint64_t> entries;
    uint64_t last_session = 0;
};

// Where the tray icon was last clicked, in logical pixels.
struct TrayClickPoint {
    double x = 0;
    double y = 0;
};

// Asks the service quietly (no cookie, nothing shown) whether it answers at `page`: true for any HTTP
// answer, false when it cannot be reached. Blocks its worker; ends soon after `abort`.
using ServiceProbe = std::function<bool(const Url& page, const fw::AbortHandle& abort)>;

// The quiet probe of one window that shows the load-error page (load_error_probe.h).
struct LoadErrorProbe {
    std::string target;  // the address the page names
    fw::AbortHandle task;
    unsigned attempts = 0;  // probes (and reloads) that found the service still away
    // The window's latest page load failed: the Finished that follows it is no recovery.
    bool load_failed = false;
};

struct ShellState {
    Guarded<PopoverSessions> popover_sessions;
    // Accelerator texts of the two global shortcuts now registered.
    Guarded<std::optional<std::string>> quick_add_shortcut;
    Guarded<std::optional<std::string>> tray_shortcut;
    Guarded<std::optional<TrayClickPoint>> tray_click_position;
    // The settings tab waiting for the main page to report ready.
    Guarded<std::optional<std::string>> pending_settings_tab;
    Guarded<std::optional<fw::MonoTime>> tray_hidden_at;
    // Held around every read-modify-write of the settings file.
    Guarded<std::monostate> settings_lock;
    // By window label: the probes of the windows that show the load-error page.
    Guarded<std::map<std::string, LoadErrorProbe>> load_error_probes;
    // Set by the application before it runs; empty: no probing.
    ServiceProbe service_probe;

    std::atomic<bool> quitting{false};
    std::atomic<bool> tray_visible{false};
    // The page now loaded in the main window has reported `desktop_settings_ready` since its last
    // navigation. Written only while `pending_settings_tab` is held (the navigation rule clears it
    // without the lock).
    std::atomic<bool> main_settings_ready{false};
};

}  // namespace korvane::shell
