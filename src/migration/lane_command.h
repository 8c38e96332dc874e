// How a migration command that takes the run lock is run: its last parameter, OnWorkLane, queues the
// body on the migration's worker lane (work_lane.h), which answers the page from there, so the thread
// delivering IPC never waits for the run lock or for the body's file work:
//   handler<App, LaneCaller, Text<"runId">, OnWorkLane>(desktop_migration_imported)
//
// Thread: the parameters are read on the IPC thread; the body runs on the lane's worker.
#pragma once

#include <exception>
#include <string_view>
#include <utility>

#include "base/diagnostics.h"
#include "base/result.h"
#include "commands/call.h"
#include "commands/command.h"
#include "commands/command_table.h"
#include "desktop/missing_state.h"
#include "framework/app.h"
#include "migration/migration_app.h"
#include "migration/run_state.h"
#include "migration/source_caller.h"

namespace korvane::migration {

// Runs body(state, host) under the run lock; a missing state or a poisoned lock answers
// "MIGRATION_STATE_UNAVAILABLE". Thread: the lane's worker.
template <typename Body>
auto under_run_lock(const fw::App& app, Body&& body)
    -> decltype(body(std::declval<DesktopMigrationState&>(), std::declval<const MigrationHost&>())) {
    DesktopMigrationState* state =
        TRY(desktop::managed_state<DesktopMigrationState>(app, desktop::kMigrationStateUnavailable));
    const MigrationHost host = migration_host(app);
    return with_run_lock(*state, [&] { return body(*state, host); });
}

// The calling window as a lane command's checks see it: its label and its page when the call arrived,
// taken on the IPC thread (a webview that is not its window's own is refused like param::Window).
struct LaneCaller {
    using Value = CallerPage;
    static Result<Value> read(const commands::Call& call) {
        const fw::WindowHandle window = TRY(call.webview().webview_window());
        return caller_page(window);
    }
};

// The last parameter of a command that runs on the lane: its body is queued behind the lane's earlier
// jobs and answers from there. A missing migration state answers "MIGRATION_STATE_UNAVAILABLE" and
// the body never runs. A body that throws answers as the dispatcher answers a failed handler; the run
// lock it held is then left poisoned, as for any failed holder.
struct OnWorkLane {
    static constexpr bool kRunsBody = true;
    using Value = fw::App;
    static Result<Value> read(const commands::Call& call) { return call.app(); }
    static void run_body(const fw::App& app, commands::DeferredBody body) {
        Result<DesktopMigrationState*> state =
            desktop::managed_state<DesktopMigrationState>(app, desktop::kMigrationStateUnavailable);
        if (!state) return body.fail(state.error());
        auto job = [body]() mutable {
            try {
                body.run();
                return;
            } catch (const std::exception& error) {
                diag_line("[migration] ", body.command, " failed: ", std::string_view(error.what()));
            } catch (...) {
                diag_line("[migration] ", body.command, " failed: unknown exception");
            }
            body.fail(commands::kCommandFailed);
        };
        Result<void> queued = (*state)->lane.post(app, std::move(job));
        if (!queued) body.fail(queued.error());
    }
};

}  // namespace korvane::migration
