// The bridge's caller and identity checks as the attachment transfers use them. The checks, the
// qualification they read and the cookie fingerprints belong to the session, which stands beside the
// transfers; so the session supplies the operations (`session::http_context_checks`), the
// application registers them once at assembly, and the transfers reach them here without depending
// on the session.
//
// - `require_http_context`: the calling window and page are the app's own, the bridge is qualified, the
//   caller's generation is current and the service origin unchanged; answers the qualification's
//   owner id.
// - `probe_remote_identity`: additionally the remote session is verified and the calling window's
//   session cookies are those the bridge verified; answers the identity a transfer runs under.
// - `ensure_identity_unchanged`: the identity recorded at the start still holds.
// - `mark_remote_auth_rejected`: the service refused the session of `generation` (401, or a 403 that
//   is no quota refusal); the bridge forgets that it was verified.
//
// Threads: as the session's checks: any thread but the main thread's event handling for the two that
// read the window's cookies (`probe_remote_identity`, `ensure_identity_unchanged`), any thread for the
// others. With nothing registered the checks answer "DESKTOP_STATE_UNAVAILABLE", as a missing bridge
// state does, and `mark_remote_auth_rejected` does nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/result.h"
#include "base/sha256.h"
#include "framework/fwd.h"

namespace korvane::desktop {

// What a sync stream or transfer runs under, recorded when it starts.
struct RemoteIdentity {
    std::string owner_id;
    std::string service_origin;
    // Every cookie the store holds for the service's attachment-view URL, "name=value" joined with
    // "; "; empty when there are none.
    std::string cookie_header;
    Sha256Digest session_fingerprint{};
    std::uint64_t generation = 0;
};

struct HttpContextChecks {
    std::function<Result<std::string>(const fw::App&, const fw::WindowHandle&, std::uint64_t generation)>
        require_http_context;
    std::function<Result<RemoteIdentity>(const fw::App&, const fw::WindowHandle&, std::uint64_t generation)>
        probe_remote_identity;
    std::function<Result<void>(const fw::App&, const fw::WindowHandle&, const RemoteIdentity&)>
        ensure_identity_unchanged;
    std::function<void(const fw::App&, std::uint64_t generation)> mark_remote_auth_rejected;
};

// Registers `checks` with the application being built (once; a second registration keeps the first).
void register_http_context_checks(fw::Builder& builder, HttpContextChecks checks);

// The owner id of the current qualification, after the caller, qualification, generation and origin
// checks.
Result<std::string> require_http_context(const fw::App& app, const fw::WindowHandle& window,
                                         std::uint64_t generation);
Result<RemoteIdentity> probe_remote_identity(const fw::App& app, const fw::WindowHandle& window,
                                             std::uint64_t generation);
Result<void> ensure_identity_unchanged(const fw::App& app, const fw::WindowHandle& window,
                                       const RemoteIdentity& recorded);
void mark_remote_auth_rejected(const fw::App& app, std::uint64_t generation);

}  // namespace korvane::desktop
