// The start-up phase: where the windows load their pages from and which pages count as the shell's
// own. Also the gate that decides whether a window may be built or shown in the current phase, and
// the windows' entry URLs.
//
// Every process enters remote entry at set-up and stays there; the local-entry rules are kept exact
// all the same, because the embedded front end, the bootstrap, the bridge and the migration windows
// rely on them. Any thread: window work is carried out on the main thread by the framework, and no
// lock of `DesktopStartupState` is held across it.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/url.h"
#include "framework/types.h"
#include "shell/startup_state.h"

namespace korvane::fw {
class App;
}

namespace korvane::shell {

inline constexpr const char* kStatePoisoned = "DESKTOP_STATE_UNAVAILABLE";

// Whether the main window comes forward when the main entry starts ("--background" keeps it hidden).
enum class MainWindowStart { Shown, Background };

// The stored phase; `ColdStart` when the state is not registered or its phase lock is poisoned, so a
// broken record denies every local-entry command. Never fails.
StartupPhase startup_phase(const fw::App& app);

// Enters remote entry, then builds the main window and (unless in the background) shows and focuses
// it. The phase lock is released before any window work. Fails with "DESKTOP_STATE_UNAVAILABLE" for a
// poisoned phase, else with the framework's text of the first window step that failed.
Result<void> start_main_entry(const fw::App& app, MainWindowStart start);

// True when the window `label` may be built or shown now. When it may not, brings forward what the
// phase asks for instead (a migration window, a new main entry, or the main window) and answers false.
bool startup_window_gate(const fw::App& app, std::string_view label);

// The service origin in remote entry, else the app's own local origin, immediately followed by `path`
// (no separator added). "DESKTOP_URL_INVALID" when that does not parse.
Result<Url> entry_url(const fw::App& app, std::string_view path);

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

// Whether `url` is one of the shell's own pages: nothing in cold start, a trusted page in remote
// entry, a page of the app's own local origin on "localhost" in local entry and identity-locked.
bool is_own_page_url(const fw::App& app, const Url& url);

}  // namespace korvane::shell
