// How a migration command that takes the run lock is run: its body is queued on the migration's
// worker lane (work_lane.h) and answers the page from there, so the thread delivering IPC never waits
// for the run lock or for the body's file work.
//
// Thread: answer_on_lane() on the IPC thread; the body runs on the lane's worker.
#pragma once

#include <exception>
#include <string_view>
#include <utility>

#include "base/diagnostics.h"
#include "base/result.h"
#include "commands/command_table.h"
#include "commands/later_answer.h"
#include "desktop/missing_state.h"
#include "framework/app.h"
#include "migration/migration_app.h"
#include "migration/run_state.h"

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

// Queues body() (a Result<T>) behind the lane's earlier jobs and answers its outcome through `later`.
// A body that throws answers as the dispatcher answers a failed handler; the run lock it held is then
// left poisoned, as for any failed holder.
template <typename T, typename Body>
commands::AnsweredLater<T> answer_on_lane(const fw::App& app, std::string_view command,
                                          commands::LaterAnswer<T> later, Body body) {
    Result<DesktopMigrationState*> state =
        desktop::managed_state<DesktopMigrationState>(app, desktop::kMigrationStateUnavailable);
    if (!state) {
        later.fail(state.error());
        return {};
    }
    auto job = [later, command, body = std::move(body)]() mutable {
        try {
            later.send(body());
            return;
        } catch (const std::exception& error) {
            diag_line("[migration] ", command, " failed: ", std::string_view(error.what()));
        } catch (...) {
            diag_line("[migration] ", command, " failed: unknown exception");
        }
        later.fail(commands::kCommandFailed);
    };
    Result<void> queued = (*state)->lane.post(app, std::move(job));
    if (!queued) later.fail(queued.error());
    return {};
}

}  // namespace korvane::migration
