// The start-up status that the migration control page shows, the rule that says whether a cold start
// may fall back to the service's remote pages, and the control page's caller check.
//
// The status lives in `DesktopStartupState` (startup_state.h) behind its own lock. The migration's
// append commands write it while they hold the migration run lock (run lock first, status second);
// the source's progress report writes it without that lock. Nothing in the program allows falling
// back, so in every start the fallback rule answers false.
//
// Any thread. Lock order: the status before the phase; `legacy_fallback_allowed` reads the phase
// first and takes the status only after letting the phase go. No lock is held across window work.
#pragma once

#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "framework/fwd.h"

namespace korvane::desktop {

// The control page is served by the app's own migration scheme; exactly this address is accepted.
inline constexpr std::string_view kMigrationControlPageUrl = "korvane-migration://localhost/index.html";

// Succeeds only for the window "offline-migration-control" showing exactly the control page's address
// (no query, no fragment, no other spelling); anything else, an unreadable page included:
// "DESKTOP_CALLER_DENIED".
Result<void> check_migration_control_caller(const fw::WindowHandle& window);

// True only in cold start with falling back allowed in the start-up status; false for a poisoned
// status. Ends the process when the start-up state is not registered.
bool legacy_fallback_allowed(const fw::App& app);

// What the control page polls: {"message": text, "stalled": bool, "canContinue": bool}, keys in this
// order. Stalled once the message is 20 whole seconds old (the application's clock); canContinue when
// falling back is allowed and the phase is cold start. "DESKTOP_STATE_UNAVAILABLE" for a poisoned
// status. Ends the process when the start-up state is not registered.
Result<Json> startup_status_answer(const fw::App& app);
// Its TypeScript shape, for the command signatures.
inline constexpr std::string_view kStartupStatusTypeScript =
    "{ message: string; stalled: boolean; canContinue: boolean }";

// Replaces the status message and restarts its stall timer (the application's clock). A poisoned
// status is left as it is, silently. Ends the process when the start-up state is not registered.
void set_startup_status(const fw::App& app, std::string_view message);

}  // namespace korvane::desktop
