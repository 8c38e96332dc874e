#include "shell/identity_flush.h"

#include "commands/command.h"
#include "commands/command_table.h"
#include "framework/app.h"
#include "shell/main_window.h"
#include "shell/missing_state.h"
#include "shell/page_urls.h"
#include "shell/startup_phase.h"
#include "shell/trusted_caller.h"

namespace korvane::shell {

namespace {

DesktopStartupState& registered_startup_state(const fw::App& app) {
    DesktopStartupState* state = app.state<DesktopStartupState>();
    if (state == nullptr) exit_for_missing_state("DesktopStartupState");
    return *state;
}

}  // namespace

void broadcast_identity_revoked(const fw::App& app) {
    uint64_t announced_epoch = 0;
    if (DesktopStartupState* state = app.state<DesktopStartupState>()) {
        // A process in remote entry never leaves it: only the other phases are locked.
        (void)state->phase.with_lock([](StartupPhase& phase) {
            if (phase != StartupPhase::RemoteEntry) phase = StartupPhase::IdentityLocked;
        });
        (void)state->bound_generation.with_lock(
            [](std::optional<uint64_t>& generation) { generation.reset(); });
        auto epoch = state->flush.with_lock([&](FlushRecord& record) {
            record.revocation_epoch += 1;  // unsigned: wraps at 2^64
            record.pending_flush_windows.clear();
            for (const fw::WindowHandle& window : collect_open_windows(app)) {
                record.pending_flush_windows.insert(window.label());
            }
            return record.revocation_epoch;
        });
        if (epoch.has_value()) announced_epoch = *epoch;
    }
    Json payload = Json::object();
    payload["epoch"] = announced_epoch;
    (void)app.emit(kIdentityRevokedEvent, payload);
}

Result<void> accept_identity_flush(FlushRecord& record, uint64_t epoch, std::string_view label) {
    if (epoch != record.revocation_epoch) return Err("DESKTOP_FLUSH_STALE");
    record.pending_flush_windows.erase(std::string(label));
    return {};
}

bool identity_flush_complete(const fw::App& app) {
    DesktopStartupState& state = registered_startup_state(app);
    auto complete =
        state.flush.with_lock([](const FlushRecord& record) { return record.pending_flush_windows.empty(); });
    return complete.has_value() && *complete;
}

Result<void> activate_local_entry(const fw::App& app) {
    if (!identity_flush_complete(app)) return Err("DESKTOP_FLUSH_PENDING");
    DesktopStartupState& state = registered_startup_state(app);
    TRY(state.bound_generation.with_lock_or(kStatePoisoned,
                                            [](std::optional<uint64_t>& generation) { generation.reset(); }));
    TRY(state.phase.with_lock_or(kStatePoisoned,
                                 [](StartupPhase& phase) { phase = StartupPhase::LocalEntry; }));
    return {};
}

Result<Json> desktop_identity_status(const fw::App& app, const fw::WindowHandle& window) {
    TRY(check_trusted_caller(app, window, CallerWindows::Ordinary));
    DesktopStartupState& state = registered_startup_state(app);
    // The flush record is held while the phase is read (flush record first, phase second), so the
    // answer is one consistent view of a revocation.
    return state.flush.with_lock_or(kStatePoisoned, [&](const FlushRecord& record) -> Result<Json> {
        Json status = Json::object();
        status["locked"] = startup_phase(app) == StartupPhase::IdentityLocked;
        status["epoch"] = record.revocation_epoch;
        return status;
    });
}

Result<void> desktop_local_identity_flushed(const fw::App& app, const fw::WindowHandle& window,
                                            uint64_t epoch) {
    Result<Url> page = window.url();
    if (!page) return Err(kCallerDenied);
    if (startup_phase(app) != StartupPhase::IdentityLocked) return Err(kCallerDenied);
    const std::string& label = window.label();
    if (!is_ordinary_window_label(label)) return Err(kCallerDenied);
    if (!is_local_app_page(*page)) return Err(kCallerDenied);

    DesktopStartupState* state = app.state<DesktopStartupState>();
    if (state == nullptr) return Err(kStatePoisoned);
    // Comparing the epoch and recording the flush happen under one hold of the lock, so no
    // revocation comes between them.
    Result<void> recorded =
        state->flush.with_lock_or(kStatePoisoned, [&](FlushRecord& record) -> Result<void> {
            if (epoch != record.revocation_epoch) return Err("DESKTOP_FLUSH_STALE");
            if (label != kMainWindowLabel) {
                // A pop-over has nothing left to show once its identity is gone. The destruction is only
                // posted here and carried out after this command has answered.
                TRY(window.destroy());
            }
            return accept_identity_flush(record, epoch, label);
        });
    if (!recorded) return recorded;
    (void)app.emit_to(kMainWindowLabel, kLoginPreparationEvent, Json());
    return {};
}

void register_identity_flush_commands(commands::CommandTable& table) {
    using namespace commands::param;
    using commands::handler;
    using commands::Runs;
    table.add("desktop_identity_status", Runs::Sync,
              handler<App, Window>(
                  [](fw::App app, fw::WindowHandle window) { return desktop_identity_status(app, window); }));
    table.add("desktop_local_identity_flushed", Runs::Sync,
              handler<App, Window, U64<"epoch">>([](fw::App app, fw::WindowHandle window, uint64_t epoch) {
                  return desktop_local_identity_flushed(app, window, epoch);
              }));
}

}  // namespace korvane::shell
