// DesktopHttpState: the bridge's binding to one identity (the qualification), its in-flight requests
// and the ids of requests cancelled before they started; and the checks every local-entry network
// command runs before it acts and at each checkpoint: the calling window and page are the app's own,
// the bridge is qualified, the caller's generation is current and the service origin unchanged.
//
// One instance per process, registered while the application is built, never replaced. One lock
// (`Guarded`, poisoned when a holder fails) guards every field; it is held only for short steps,
// never while waiting for the network or the main thread. Lock order: the start-up state's
// bound-identity lock before this one, this one before the shell's state (`service_origin` runs
// under it). Task handles are aborted after the lock is let go.
//
// Threads: every function may be called from any thread; `probe_remote_identity` and
// `ensure_identity_unchanged` read the cookie store and must run in a task, not on the main thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "base/sha256.h"
#include "base/url.h"
#include "desktop/http_context.h"
#include "desktop/owned_sessions.h"
#include "framework/abort.h"
#include "framework/fwd.h"
#include "session/session_services.h"

namespace korvane::session {

inline constexpr const char* kCallerDenied = "DESKTOP_CALLER_DENIED";
inline constexpr const char* kNotQualified = "DESKTOP_NOT_QUALIFIED";
inline constexpr const char* kGenerationChanged = "DESKTOP_GENERATION_CHANGED";
inline constexpr const char* kInvalidQualification = "DESKTOP_INVALID_QUALIFICATION";
inline constexpr const char* kRemoteAuthRequired = "DESKTOP_REMOTE_AUTH_REQUIRED";
inline constexpr const char* kIdentityChanged = "DESKTOP_ATTACHMENT_IDENTITY_CHANGED";

struct HttpQualification {
    std::string owner_id;
    // Serialised origin: scheme, "://", host, ":" port only for a non-default port.
    std::string service_origin;
    std::uint64_t generation = 0;
    // The service confirmed, by a get-session answer naming the owner, the session the store holds.
    // Changes together with `session_fingerprint`.
    bool remote_auth_verified = false;
    std::optional<Sha256Digest> session_fingerprint;
};

// Who started or cancelled a request: the window's label and the page runtime's generation.
using RequestOwner = desktop::SessionOwner;

struct InFlightRequest {
    RequestOwner owner;
    // The request's task. Removing the entry without aborting lets the task run on.
    fw::AbortHandle task;
};

inline constexpr std::size_t kMaxInFlightRequests = 64;
inline constexpr std::size_t kMaxCancelledRequests = 128;

struct HttpStateData {
    std::optional<HttpQualification> qualification;
    std::map<std::string, InFlightRequest> in_flight;
    // Cancels that arrived while no request of that id ran; no time stamp, never expire.
    std::map<std::string, RequestOwner> cancelled;
    std::uint64_t generation_counter = 0;
};

class DesktopHttpState {
public:
    explicit DesktopHttpState(SessionServices services) : m_services(std::move(services)) {}

    Guarded<HttpStateData>& data() { return m_data; }
    const SessionServices& services() const { return m_services; }

private:
    Guarded<HttpStateData> m_data;
    const SessionServices m_services;
};

// What a sync stream or transfer runs under (the core defines it, so the transfers share it).
using desktop::RemoteIdentity;

// The calling page is readable and trusted, the state usable and qualified, the generation current
// and the service origin unchanged; answers a copy of the qualification.
Result<HttpQualification> check_http_context(const fw::App& app, const fw::WindowHandle& window,
                                             std::uint64_t generation);
// The same, answering the owner id only.
Result<std::string> require_http_context(const fw::App& app, const fw::WindowHandle& window,
                                         std::uint64_t generation);

// Runs `action` under the bridge lock after the caller, qualification, generation and origin
// checks, so no change of qualification can come between them. `page` is the URL the caller has
// just read; the action must not wait for the main thread.
Result<void> with_guarded_http_state(const fw::App& app, std::string_view label, std::uint64_t generation,
                                     const Url& page, const std::function<Result<void>()>& action);

// Binds the bridge to `owner_id` at `origin` (a bare http(s) origin, exactly as serialised),
// aborting every in-flight request and forgetting every remembered cancel. Answers the new
// generation. "DESKTOP_INVALID_ORIGIN", "DESKTOP_INVALID_QUALIFICATION", "DESKTOP_STATE_UNAVAILABLE".
Result<std::uint64_t> qualify_http_state(const fw::App& app, std::string_view owner_id,
                                         std::string_view origin);

// Drops the qualification, forgets the remembered cancels, raises the generation and aborts every
// in-flight request. A poisoned state is left alone. This is the sweep an identity change runs first.
void reset_http_state(const fw::App& app);

// Clears the remote authentication of the qualification of `generation` (no other).
void mark_remote_auth_rejected(const fw::App& app, std::uint64_t generation);

// With the state locked: drops the qualification of `generation`, forgets the remembered cancels,
// raises the generation and takes every in-flight request but `keep_request_id` out. Answers their
// task handles, for the caller to abort once the lock is let go.
Result<std::vector<fw::AbortHandle>> dequalify_http_state(HttpStateData& data, std::uint64_t generation,
                                                          std::string_view keep_request_id);

// With the state locked: the qualification of `generation`, for the bridge to update.
Result<HttpQualification*> update_remote_auth(HttpStateData& data, std::uint64_t generation);

// The identity a stream or transfer runs under: the context check, a verified remote session, and
// session cookies in the calling window's store that fingerprint to the verified session.
Result<RemoteIdentity> probe_remote_identity(const fw::App& app, const fw::WindowHandle& window,
                                             std::uint64_t generation);

// The identity recorded at the start still holds: same owner and same session fingerprint.
Result<void> ensure_identity_unchanged(const fw::App& app, const fw::WindowHandle& window,
                                       const RemoteIdentity& recorded);

// The checks above as the application registers them with the core for the transfers.
desktop::HttpContextChecks http_context_checks();

// Aborts each handle; used after the lock that produced them was let go.
void abort_all(const std::vector<fw::AbortHandle>& tasks);

}  // namespace korvane::session
