#include "shell/identity_commands.h"

#include "commands/command.h"
#include "commands/command_table.h"
#include "desktop/identity_broadcast.h"
#include "desktop/missing_state.h"
#include "desktop/page_urls.h"
#include "desktop/startup_phase.h"
#include "desktop/trusted_caller.h"
#include "desktop/window_labels.h"
#include "framework/app.h"

namespace korvane::shell {

Result<Json> desktop_identity_status(const fw::App& app, const fw::WindowHandle& window) {
    TRY(desktop::check_trusted_caller(app, window, desktop::CallerWindows::Ordinary));
    desktop::DesktopStartupState& state =
        desktop::registered_state<desktop::DesktopStartupState>(app, "DesktopStartupState");
    // The flush record is held while the phase is read (flush record first, phase second), so the
    // answer is one consistent view of a revocation.
    return state.flush.with_lock_or(
        desktop::kDesktopStateUnavailable, [&](const desktop::FlushRecord& record) -> Result<Json> {
            Json status = Json::object();
            status["locked"] = desktop::startup_phase(app) == desktop::StartupPhase::IdentityLocked;
            status["epoch"] = record.revocation_epoch;
            return status;
        });
}

Result<void> desktop_local_identity_flushed(const fw::App& app, const fw::WindowHandle& window,
                                            uint64_t epoch) {
    Result<Url> page = window.url();
    if (!page) return Err(desktop::kCallerDenied);
    if (desktop::startup_phase(app) != desktop::StartupPhase::IdentityLocked)
        return Err(desktop::kCallerDenied);
    const std::string& label = window.label();
    if (!desktop::is_ordinary_window_label(label)) return Err(desktop::kCallerDenied);
    if (!desktop::is_local_app_page(*page)) return Err(desktop::kCallerDenied);

    desktop::DesktopStartupState* state =
        TRY(desktop::managed_state<desktop::DesktopStartupState>(app, desktop::kDesktopStateUnavailable));
    // Comparing the epoch and recording the flush happen under one hold of the lock, so no
    // revocation comes between them.
    Result<void> recorded = state->flush.with_lock_or(
        desktop::kDesktopStateUnavailable, [&](desktop::FlushRecord& record) -> Result<void> {
            if (epoch != record.revocation_epoch) return Err("DESKTOP_FLUSH_STALE");
            if (label != desktop::kMainWindowLabel) {
                // A pop-over has nothing left to show once its identity is gone. The destruction is only
                // posted here and carried out after this command has answered.
                TRY(window.destroy());
            }
            return desktop::accept_identity_flush(record, epoch, label);
        });
    if (!recorded) return recorded;
    (void)app.emit_to(desktop::kMainWindowLabel, desktop::kLoginPreparationEvent, Json());
    return {};
}

void register_identity_flush_commands(commands::CommandTable& table) {
    using namespace commands::param;
    using commands::answers;
    using commands::handler;
    using commands::Runs;
    table.add("desktop_identity_status", Runs::Sync,
              handler<App, Window>(answers("{ locked: boolean; epoch: number }"), desktop_identity_status));
    table.add("desktop_local_identity_flushed", Runs::Sync,
              handler<App, Window, U64<"epoch">>(desktop_local_identity_flushed));
}

}  // namespace korvane::shell
