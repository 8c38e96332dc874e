// The demo build's way into the sign-in: a normal start always enters remote entry, where the login
// window refuses every caller, and the local entry it needs is reached only after an offline
// migration. For trying the login window by hand (`korvane --demo-sign-in`, built only with the dev
// service's certificate) and for the real-window login test, this puts a running application into
// local entry and shows one page of the app's own origin that asks for the login window, as a page of
// the front end would. The product's code paths are unchanged: the page is served by a thin wrapper
// around the backend, and every command checks its caller as usual.
//
// Threads: with_sign_in_opener on the thread that runs the application, before it starts;
// enter_sign_in_demo on the main thread (the Ready run event).
#pragma once

#include <memory>

#include "assets/embedded_asset_table.h"
#include "assets/host_dist_table.h"
#include "base/result.h"
#include "framework/app.h"
#include "framework/backend.h"

namespace korvane::demo {

// The path of the opener page on the app's own origin.
inline constexpr const char* kSignInOpenerPath = "/open-login.html";

// `inner` with the app's own local scheme registered and answered by the wrapper: the opener page at
// kSignInOpenerPath, and every other path from the front end in `front_end` (by default the embedded
// one) as the local origin serves it. Everything else goes to `inner`.
std::unique_ptr<fw::Backend> with_sign_in_opener(
    std::unique_ptr<fw::Backend> inner,
    const assets::EmbeddedAssetTable& front_end = assets::host_dist_asset_table());

// Local entry, then the opener page in the "tray" pop-over's window (a trusted caller of
// `desktop_open_login`). The page asks for the login window at once, shows the answer, and reports
// it to the service's "/report" as the dev service's own pages do.
Result<void> enter_sign_in_demo(fw::App& app);

// The demo's way into a working local entry (`korvane --demo-sign-in`): the host marked activated as
// a completed offline migration leaves it (where it is not yet), local entry, then, in the main window,
// the front end's "/today" when the host is bound to an identity (an earlier run signed in), and
// otherwise the opener page, which asks for the login window and goes on to "/today".
// Without an identity bound to this machine the front end shows its sign-in landing page; the sign-in
// in the login window then runs the front end's hand-over (revocation, flush, reset, commit), after
// which the native side qualifies the host and reloads the main window into the planner. With one,
// the planner checks the session itself and offers its own sign-in when the service refuses it.
Result<void> enter_local_entry_demo(fw::App& app);

}  // namespace korvane::demo
