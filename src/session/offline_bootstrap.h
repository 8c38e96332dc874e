// The offline bootstrap: in local entry the embedded front end first asks the native side who it is.
// The answer is the identity the migration qualified for this machine, bound to the HTTP bridge under
// a generation that every later bridge, sync and transfer request must carry.
//
// The first bootstrap after start, a revocation or a local-entry activation binds anew: it cancels all
// work of the old identity (bridge, downloads, uploads, sync streams, local exports) and qualifies the
// bridge; later bootstraps answer the bound generation without touching the bridge. The bound
// generation lives in `DesktopStartupState` and is cleared by every revocation.
//
// Thread: the command runs on the thread that delivers IPC. The phase is read before the bound
// generation is taken; the bound generation is held from the lookup to the answer, so two bootstraps
// at once bind only once, and the sweeps and the qualification take their own states' locks under it
// (bound generation first). None of them waits for another thread.
#pragma once

#include <string>

#include "base/json.h"
#include "base/result.h"
#include "commands/fwd.h"
#include "framework/fwd.h"

namespace korvane::session {

// The qualification's `ownerId`, or "MIGRATION_IDENTITY_INVALID" when it is absent or not a string.
// A qualification that passed the load's rules always has one; the record never carries another type.
Result<std::string> bootstrap_owner_id(const Json& qualification);

// The bootstrap record {"schemaVersion":1,"ownerId","migrationState":"verified","hostQualified":true,
// "apiOrigin","generation","localSession"} in this order. Errors: "DESKTOP_CALLER_DENIED" (page
// unreadable), "DESKTOP_LOCAL_IDENTITY_UNAVAILABLE" (not an ordinary window on the app's own local
// origin, or not in local entry), the qualification's load errors unchanged,
// "MIGRATION_IDENTITY_INVALID" (ownerId not a string), "DESKTOP_STATE_UNAVAILABLE" (bound generation
// unusable), the bridge's qualification errors unchanged (nothing bound then).
Result<Json> desktop_offline_bootstrap_v1(const fw::App& app, const fw::WindowHandle& window);

// Adds desktop_offline_bootstrap_v1 (synchronous).
void register_offline_bootstrap_command(commands::CommandTable& table);

}  // namespace korvane::session
