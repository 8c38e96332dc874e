// The start-up phase as every subsystem reads it: which phase the process is in, where the windows
// load their pages from, and which pages count as the shell's own.
//
// Every process enters remote entry at set-up and stays there; the local-entry rules are kept exact
// all the same, because the embedded front end, the bootstrap, the bridge and the migration windows
// rely on them. The gate that builds or brings forward windows by phase is the shell's
// (shell/startup_gate.h). Any thread; the phase lock is held only while the phase is copied.
#pragma once

#include <string_view>

#include "base/result.h"
#include "base/url.h"
#include "desktop/startup_state.h"
#include "framework/fwd.h"

namespace korvane::desktop {

// The stored phase; `ColdStart` when the state is not registered or its phase lock is poisoned, so a
// broken record denies every local-entry command. Never fails.
StartupPhase startup_phase(const fw::App& app);

// The service origin in remote entry, else the app's own local origin, immediately followed by `path`
// (no separator added). "DESKTOP_URL_INVALID" when that does not parse.
Result<Url> entry_url(const fw::App& app, std::string_view path);

// Whether `url` is one of the shell's own pages: nothing in cold start, a trusted page in remote
// entry, a page of the app's own local origin on "localhost" in local entry and identity-locked.
bool is_own_page_url(const fw::App& app, const Url& url);

}  // namespace korvane::desktop
