// The demo build's way into the offline migration: no start of the program opens the migration
// windows, so for watching a whole run by hand (`korvane --demo-migration`, built only with the dev
// service's certificate) and for the real-window migration test, this puts each start of the program
// into a cold start that may fall back, with no main window, and opens one migration window:
//   - the source window on the dev service's "/desktop-migration", which exports a small fixture
//     account, stages it and restarts the program;
//   - once the store holds a staged run, the target window on the app's own "/migration-target.html",
//     a stand-in for the front end's target page that reads everything back, marks the run imported,
//     restarts the program, and after that restart verifies the run.
// The restarts re-execute the program with its arguments, "--demo-migration" included, so every start
// of the run comes back here. The product's code paths are unchanged: the target page is served by a
// thin wrapper around the backend, and every command checks its caller as usual.
//
// Threads: with_migration_target_page on the thread that runs the application, before it starts;
// enter_migration_demo on the main thread (the Ready run event).
#pragma once

#include <memory>

#include "base/result.h"
#include "framework/app.h"
#include "framework/backend.h"

namespace korvane::demo {

// `inner` with the app's own local scheme registered and answered by the wrapper: the target page at
// "/migration-target.html", 404 for every other path. Everything else goes to `inner`.
std::unique_ptr<fw::Backend> with_migration_target_page(std::unique_ptr<fw::Backend> inner);

// Destroys the main window, enters cold start with falling back allowed, then opens the target window
// when the store holds a run past its export, else the source window.
Result<void> enter_migration_demo(fw::App& app);

}  // namespace korvane::demo
