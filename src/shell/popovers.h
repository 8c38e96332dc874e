// The quick-add window ("quick-add") and the tray panel ("tray"): small frameless windows above
// everything, created on first use and afterwards only shown and hidden. The quick-add window opens
// centred on the monitor under the cursor, the tray panel next to where the tray icon was clicked.
// A pop-over hides itself when it loses the focus. Every showing is numbered (a session); a page's
// request to hide a pop-over may name its showing and then acts on that showing only.
//
// Threads: the request_* functions and hide_floating_window may be called from any thread and only
// hand the work to the main thread. The *_on_main_thread functions, show_quick_add,
// toggle_tray_window and on_popover_window_event run on the main thread. The locks of
// `ShellState` used here are held only for one read or update each, never across a window
// operation or while another is held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/fwd.h"
#include "framework/window.h"
#include "shell/shell_state.h"

namespace korvane::shell {

inline constexpr const char* kQuickAddPath = "/desktop/quick-add";
inline constexpr const char* kTrayPanelPath = "/desktop/tray";
inline constexpr const char* kQuickAddShownEvent = "quick-add:shown";
// The quick-add page's card (its one dialog): without a compositing manager the window shows only
// that, not an 880 x 720 slab of background around a one-line card.
inline constexpr const char* kQuickAddCardSelector = "[role=\"dialog\"]";

// Whether a tray toggle came from the keyboard shortcut or from a click on the icon.
enum class TrayToggleSource { Click, Keyboard };

// --- Sessions (the caller holds the `popover_sessions` lock) ---

// Begins a new session for `label`, replacing its previous one; answers its number.
uint64_t record_popover_session(PopoverSessions& sessions, std::string_view label);
// Ends the label's session when `active` and `session` is absent or the current number.
enum class PopoverActivity { Inactive, Active };
bool end_popover_session(PopoverSessions& sessions, std::string_view label, std::optional<uint64_t> session,
                         PopoverActivity activity);

// Begins a session for `label` under the lock.
void remember_focus(const fw::App& app, std::string_view label);

// The current session number of the quick-add window; none when there is none (or the state is
// unusable).
std::optional<uint64_t> quick_add_session(const fw::App& app);

// --- Windows (main thread) ---

// The pop-over `label`, built hidden on first use; none when the start-up gate refuses it or the
// build fails (the failure is written as one diagnostics line).
std::optional<fw::WindowHandle> ensure_child_window(const fw::App& app, std::string_view label,
                                                    std::string_view path, double width, double height);

// Sends the window back to `path` of the entry origin unless its page is already on that path.
void ensure_route(const fw::App& app, const fw::WindowHandle& window, std::string_view path);

void show_quick_add(const fw::App& app);
void toggle_tray_window(const fw::App& app, TrayToggleSource source);
void hide_floating_window_on_main_thread(const fw::App& app, const std::string& label,
                                         std::optional<uint64_t> session);
void on_popover_window_event(const fw::App& app, const std::string& label, const fw::WindowEvent& event);

// --- Requests (any thread) ---

void request_show_quick_add(const fw::App& app);
void request_tray_toggle(const fw::App& app, TrayToggleSource source);
void hide_floating_window(const fw::App& app, const std::string& label, std::optional<uint64_t> session);

}  // namespace korvane::shell
