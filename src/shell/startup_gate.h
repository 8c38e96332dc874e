// The start-up gate: whether a window may be built or shown in the current phase (and what comes
// forward instead when it may not), the entry of the main window into remote entry, and the windows'
// entry URLs. The phase itself and the page rules that follow from it are the core's
// (desktop/startup_phase.h).
//
// Any thread: window work is carried out on the main thread by the framework, and no lock of
// `DesktopStartupState` is held across it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/url.h"
#include "desktop/startup_phase.h"
#include "framework/fwd.h"
#include "framework/types.h"

namespace korvane::shell {

// Whether the main window comes forward when the main entry starts ("--background" keeps it hidden).
enum class MainWindowStart { Shown, Background };

// True when one of `args` is exactly "--background" (whole argument, same case): a launch at login
// that starts the program, or a second launch that leaves the running one, without a window.
bool launched_in_background(const std::vector<std::string>& args);

// Enters remote entry, then builds the main window and (unless in the background) shows and focuses
// it. The phase lock is released before any window work. Fails with "DESKTOP_STATE_UNAVAILABLE" for a
// poisoned phase, else with the framework's text of the first window step that failed.
Result<void> start_main_entry(const fw::App& app, MainWindowStart start);

// True when the window `label` may be built or shown now. When it may not, brings forward what the
// phase asks for instead (a migration window, a new main entry, or the main window) and answers false.
bool startup_window_gate(const fw::App& app, std::string_view label);

// How a window loads its entry page: from the service (external) or from the app's own protocol.
enum class EntryKind { External, AppProtocol };

struct EntryWindowUrl {
    EntryKind kind;
    Url url;

    // The framework's form of the same address.
    fw::WebviewUrl webview_url() const;
};

// "DESKTOP_STARTUP_PENDING" while the gate refuses `label`; otherwise the entry URL of `path` and its
// kind by phase (external in remote entry, the app's own protocol in any other).
Result<EntryWindowUrl> entry_window_url(const fw::App& app, std::string_view label, std::string_view path);

}  // namespace korvane::shell
