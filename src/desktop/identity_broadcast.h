// Identity revocation and flush: when the local identity of the embedded front end ends, every open
// page of the app must drop what it holds of it before a new one may be handed over.
//
// Each revocation raises the epoch, records which of "main", "quick-add" and "tray" owe a flush,
// locks the start-up phase (unless the process is in remote entry) and tells every page with
// `desktop:identity-revoked`. Each page answers `desktop_local_identity_flushed` (a shell command)
// with the epoch it was told; the login hand-over may enter local entry only when no window owes a
// flush. The migration's revocation and the session's sign-in both start here.
//
// Threads: revocations run on their callers' threads (command threads and tasks). Lock order during
// a revocation: phase, bound generation, flush record, one at a time. Events are emitted after every
// lock has been let go.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "desktop/startup_state.h"
#include "framework/fwd.h"

namespace korvane::desktop {

inline constexpr const char* kIdentityRevokedEvent = "desktop:identity-revoked";
inline constexpr const char* kLoginPreparationEvent = "desktop:login-preparation";

// The entry point of every revocation (the local qualification's revocation calls it first). Never
// fails: a poisoned part is left as it is, and a poisoned flush record announces epoch 0.
void broadcast_identity_revoked(const fw::App& app);

// With the flush record locked: "DESKTOP_FLUSH_STALE" when `epoch` is not the current one, else the
// label leaves the pending set (a label not in it changes nothing).
Result<void> accept_identity_flush(FlushRecord& record, uint64_t epoch, std::string_view label);

// True when no window owes a flush; false for a poisoned flush record. Ends the process when the
// start-up state is not registered.
bool identity_flush_complete(const fw::App& app);

// Enters local entry once every window has flushed: "DESKTOP_FLUSH_PENDING" otherwise, and
// "DESKTOP_STATE_UNAVAILABLE" for a poisoned part. Called by the login hand-over commit, which has
// checked that the phase is `IdentityLocked`.
Result<void> activate_local_entry(const fw::App& app);

}  // namespace korvane::desktop
