// The tray icon (id "tray") and its menu: open the main window, show the quick-add window, open the
// settings, quit. A left-button click (on release) toggles the tray panel. Whether the icon shows is
// the settings file's `tray_visible`, applied when the icon is built.
//
// Threads: build_tray in the set-up hook (main); the handlers are called by the framework on the main
// thread. The icon lives from set-up until the process ends; the framework keeps it under its id.
#pragma once

#include <string>

#include "base/result.h"
#include "framework/fwd.h"
#include "framework/tray.h"
#include "framework/types.h"

namespace korvane::shell {

inline constexpr const char* kTrayIconId = "tray";
inline constexpr const char* kTrayTooltip = "Korvane";
inline constexpr uint32_t kTrayIconSize = 512;

// The menu's item ids, in menu order.
inline constexpr const char* kTrayOpenMainItem = "open_main";
inline constexpr const char* kTrayQuickAddItem = "tray_quick_add";
inline constexpr const char* kTraySettingsItem = "tray_settings";
inline constexpr const char* kTrayQuitItem = "quit";

// Builds the icon with its menu and handlers and shows or hides it as the settings file says (shown
// when the file is missing or unreadable). Fails with the framework's error; the set-up then stops.
Result<void> build_tray(const fw::App& app);

// The menu's handler: acts on the four item ids (exact comparison); any other id does nothing.
void handle_tray_menu_event(fw::App& app, const std::string& item_id);

// The icon's handler: a released left-button click toggles the tray panel; other events are ignored.
void handle_tray_click(const fw::TrayHandle& tray, const fw::TrayIconEvent& event);

// Whether the user can see the tray icon now: it is built, not hidden, and a tray host shows it.
// Any thread (the framework asks on the main thread).
bool tray_icon_displayed(const fw::App& app);
// Whether the icon is hidden because the settings say so (the icon is built, and the shell's state
// is registered with its `tray_visible` flag down). Any thread.
bool tray_icon_hidden_by_settings(const fw::App& app);

// The icon's host handler: when the tray host goes away while the icon is meant to show and no window
// of the program is visible, the main window is shown, since nothing else would bring it back. Main
// thread.
void handle_tray_host_change(const fw::TrayHandle& tray, bool host_present);

// Quits the application: marks it as quitting, so the main window's close handling lets it go, and
// asks the framework to exit with 0. Any thread.
void quit_application(const fw::App& app);

// The logo mark as a 512 x 512 RGBA bitmap: opaque #f2402d on a transparent background, drawn anew
// on each call (it is needed once, for the tray icon).
fw::Bytes tray_icon_rgba();

}  // namespace korvane::shell
