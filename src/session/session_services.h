// What the session subsystem is built with: the HTTP clients' settings and the cancel-all sweeps of
// the identity-bound work that lives beside this library.
//
// When the identity ends (a sign-out through the bridge, a login lock, commit or bootstrap), every
// piece of work bound to it must stop. The bridge and the sync stream are this library's own and are
// ended directly; attachment downloads, uploads and local exports belong to the transfer subsystem,
// which stands beside this library, so the application registers their sweeps here at assembly. Tests
// register recording ones.
//
// Thread: each sweep may be invoked from any thread except the main thread's event handling (bridge
// tasks call them) and must not wait for the main thread. A sweep left empty does nothing.
#pragma once

#include <functional>

#include "framework/fwd.h"
#include "net/net_config.h"

namespace korvane::session {

struct IdentitySweeps {
    std::function<void(const fw::App&)> cancel_all_downloads;
    std::function<void(const fw::App&)> cancel_all_uploads;
    std::function<void(const fw::App&)> cancel_all_local_exports;
};

// The product's defaults for `net`; tests give the fake service's CA, mappings and shorter timeouts.
struct SessionServices {
    IdentitySweeps sweeps;
    net::NetConfig net;
};

}  // namespace korvane::session
