/*
 * Carries the start-up state through a revocation cycle: a broadcast raises the epoch and lists
 * the open windows as owing a flush, each accepted answer removes a label, and local entry opens
 * once the set is empty. Phase, bound generation and flush record have separate locks taken in
 * turn, so a reader can see a revocation half applied.
 */
#include "desktop/identity_broadcast.h"

#include <optional>

#include "base/json.h"
#include "desktop/missing_state.h"
#include "desktop/window_labels.h"
#include "framework/app.h"

namespace korvane::desktop {

void broadcast_identity_revoked(const fw::App& app) {
    // Stays 0 when the start-up state is not registered; the event is emitted even then.
    uint64_t announced_epoch = 0;
    if (DesktopStartupState* state = state_if_registered<DesktopStartupState>(app)) {
        // A process in remote entry never leaves it: only the other phases are locked.
        (void)state->phase.with_lock([](StartupPhase& phase) {
            if (phase != StartupPhase::RemoteEntry) phase = StartupPhase::IdentityLocked;
        });
        (void)state->bound_generation.with_lock(
            [](std::optional<uint64_t>& generation) { generation.reset(); });
        // One hold covers the new epoch and the refilled set, so they stay in step. With epoch 4
        // and "tray" still pending, a revocation gives 5 and lists the open windows afresh; a late
        // answer carrying 4 is refused and clears nothing.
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
    DesktopStartupState& state = registered_state<DesktopStartupState>(app, "DesktopStartupState");
    auto complete =
        state.flush.with_lock([](const FlushRecord& record) { return record.pending_flush_windows.empty(); });
    return complete.has_value() && *complete;
}

Result<void> activate_local_entry(const fw::App& app) {
    if (!identity_flush_complete(app)) return Err("DESKTOP_FLUSH_PENDING");
    DesktopStartupState& state = registered_state<DesktopStartupState>(app, "DesktopStartupState");
    // Cleared before the phase changes: a poisoned generation returns here with the phase
    // untouched.
    TRY(state.bound_generation.with_lock_or(kDesktopStateUnavailable,
                                            [](std::optional<uint64_t>& generation) { generation.reset(); }));
    TRY(state.phase.with_lock_or(kDesktopStateUnavailable,
                                 [](StartupPhase& phase) { phase = StartupPhase::LocalEntry; }));
    return {};
}

}  // namespace korvane::desktop
