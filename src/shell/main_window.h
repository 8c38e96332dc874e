// The main window (label "main"): built hidden from the first configured window template with its
// entry page, put back where the user left it (or centred), shown on request, and hidden instead of
// closed while the application is not quitting; only where the tray icon is meant to show and no tray
// host shows it does closing it quit the application.
//
// Any thread: window operations run on the main thread through the framework; this file takes no
// lock of its own (the rectangle save takes the settings lock, see settings_file.h).
#pragma once

#include <optional>
#include <vector>

#include "base/result.h"
#include "framework/fwd.h"
#include "framework/types.h"
#include "framework/window.h"

namespace korvane::shell {

// Builds the main window hidden on the entry page "/today", restores its saved rectangle and installs
// its event handler. Fails with the entry URL's error ("DESKTOP_STARTUP_PENDING" while the start-up
// gate refuses the main window), the framework's build error or the hide error.
Result<fw::WindowHandle> build_main_window(const fw::App& app);

// Brings the main window to the front, rebuilding it when it is missing (not while quitting). Failures
// are written on the standard error stream or ignored; callers never see them.
void show_main_window(const fw::App& app);

// The script every shell window runs at document start in its top frame: it marks the document
// element with `data-desktop` and `data-desktop-version`.
std::string desktop_marker_script(std::string_view version);

// Centres `window` on the primary monitor, at `size` (logical) or else its current inner size, shrunk
// to the monitor's work area where larger and kept inside it.
void center_main_window(const fw::WindowHandle& window, std::optional<fw::LogicalSize> size);

}  // namespace korvane::shell
