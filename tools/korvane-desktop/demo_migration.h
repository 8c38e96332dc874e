// The demo build's way into the offline migration: no start of the program opens the migration
// windows, so for watching a whole run by hand (`korvane --demo-migration`, built only with the dev
// service's certificate) and for the real-window migration tests, this puts each start of the program
// into a cold start that may fall back, with no main window, and opens one migration window:
//   - the source window on the dev service's "/desktop-migration", which seeds and exports a fixture
//     account with the front end's migration library, stages it and restarts the program;
//   - once the store holds a staged run, the target window on the embedded front end's
//     "/migration-target.html", which restores the run, marks it imported and restarts the program,
//     and after that restart verifies it, activates the host and restarts again.
// A start that finds the host activated enters local entry instead and shows the main window on a
// check page ("/demo-migration-check.html") that reads the migrated origin back, reports it to the
// dev service (page "migration-check") and goes on to the embedded front end's "/today".
// The restarts re-execute the program with its arguments, "--demo-migration" included, so every start
// of the run comes back here. The product's code paths are unchanged: the local origin is served from
// the embedded front end by a thin wrapper around the backend, and every command checks its caller.
//
// For tests that stop a run at a chosen point, KORVANE_DEMO_MIGRATION_KILL="<command>[:<n>]" kills the
// process with SIGKILL when the <n>th call of <command> (the first by default) arrives from a page,
// before the command runs; for the benchmark, KORVANE_DEMO_MIGRATION_TRACE=<file> appends the time and
// name of every migration command a page calls to the file.
//
// Threads: with_migration_pages on the thread that runs the application, before it starts;
// enter_migration_demo on the main thread (the Ready run event).
#pragma once

#include <memory>

#include "base/result.h"
#include "framework/app.h"
#include "framework/backend.h"

namespace korvane::demo {

// `inner` with the app's own local scheme answered by the wrapper: the check page, and every other
// path from the embedded front end. Every window's page calls pass the kill point's watch.
std::unique_ptr<fw::Backend> with_migration_pages(std::unique_ptr<fw::Backend> inner);

// On an activated host: local entry, "/today" and the check page. Otherwise destroys the main window,
// enters cold start with falling back allowed, then opens the target window when the store holds a
// run past its export, else the source window.
Result<void> enter_migration_demo(fw::App& app);

}  // namespace korvane::demo
