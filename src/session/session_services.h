// What the session subsystem needs of the application around it. The service origin belongs to the
// shell, the login state to the login side, and the cancel-all sweeps to the sync stream and the
// transfers; the shell sits above this library, so the application hands these in as callables
// when it registers `DesktopHttpState`. Tests hand in their own.
//
// Thread: each callable may be invoked from any thread except the main thread's event handling
// (bridge tasks call them). `service_origin` is called while the bridge lock is held, so it must not
// wait for the main thread. A link left empty answers an empty origin (which matches no
// qualification) or does nothing; an empty revocation link succeeds.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"
#include "net/net_config.h"

namespace korvane::fw {
class App;
}

namespace korvane::session {

struct SessionLinks {
    // The current service origin as text (scheme, "://", host, a port only when not the default).
    std::function<std::string(const fw::App&)> service_origin;
    // Forgets the login attempt (the attempt number grows, origin and confirmed session cleared).
    std::function<void(const fw::App&)> reset_login_state;
    // Revokes the local identity: the start-up state first, then "qualification.json".
    std::function<Result<void>(const fw::App&)> revoke_local_qualification;
    // The cancel-all sweeps of the other identity-bound work.
    std::function<void(const fw::App&)> cancel_all_downloads;
    std::function<void(const fw::App&)> cancel_all_uploads;
    std::function<void(const fw::App&)> cancel_all_sync_subscriptions;
    std::function<void(const fw::App&)> cancel_all_local_exports;
};

// Everything the session subsystem is built with: the links above and the HTTP clients' settings
// (the product's defaults; tests give the fake service's CA, mappings and shorter timeouts).
struct SessionServices {
    SessionLinks links;
    net::NetConfig net;
};

// The links with the migration's revocation filled in; the others stay for the application to set.
SessionLinks default_session_links();

}  // namespace korvane::session
