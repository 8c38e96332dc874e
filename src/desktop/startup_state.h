// DesktopStartupState: the start-up phase and the records that travel with it. Registered once by
// the application's construction, eighth of the nine states; lives until the process ends. Any thread.
//
// Four parts, each behind a lock of its own (`Guarded`, poisoned when a holder fails):
//   - flush record: the windows that still owe an identity flush, and the revocation epoch;
//   - bound generation: the bridge generation bound for the local identity by the offline bootstrap;
//   - start-up status: what the migration control page shows;
//   - phase: the `StartupPhase`.
//
// Lock order: where two parts are held at once, the other part (flush record or status) is taken
// first and `phase` second. No code holds `phase` while taking another part, and no part is held
// while waiting for the main thread or emitting.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "base/guarded.h"
#include "framework/clock.h"

namespace korvane::desktop {

// Ordered: "at least LocalEntry" compares with this order.
enum class StartupPhase : uint8_t {
    ColdStart = 0,       // before set-up; also what a missing or poisoned phase record reads as
    RemoteEntry = 1,     // windows load the service's pages from the service origin
    LocalEntry = 2,      // windows load the embedded front end from the app's own local origin
    IdentityLocked = 3,  // a revoked identity waits for every page to flush it
};

struct FlushRecord {
    // Only "main", "quick-add" and "tray" are ever entered.
    std::set<std::string> pending_flush_windows;
    // Raised by one per revocation, wrapping at 2^64.
    uint64_t revocation_epoch = 0;
};

struct StartupStatus {
    std::string status_message;
    fw::MonoTime status_updated_at;
    // Nothing in the program allows falling back to the remote pages; the migration control reads it.
    bool fallback_allowed = false;
};

inline constexpr const char* kInitialStartupStatus = "正在准备本机入口…";

struct DesktopStartupState {
    // `now`: the moment the application's construction builds the state.
    explicit DesktopStartupState(fw::MonoTime now)
        : startup_status(StartupStatus{kInitialStartupStatus, now, false}) {}

    Guarded<FlushRecord> flush;
    Guarded<std::optional<uint64_t>> bound_generation;
    Guarded<StartupStatus> startup_status;
    Guarded<StartupPhase> phase{StartupPhase::ColdStart};
};

}  // namespace korvane::desktop
