// What the program does when a managed state it looks up is missing or its lock is poisoned. The
// answer differs by subsystem, so each has one named text here, and every lookup of a managed state
// goes through one of the three functions below, whose name says its policy:
//   - `managed_state<T>(app, text)` (answer): a command, or a check a command runs, answers its
//     subsystem's unavailable text (`kDesktopStateUnavailable`, `kMigrationStateUnavailable`, or a
//     subsystem's own text such as the bridge's "DESKTOP_HTTP_UNAVAILABLE"). A poisoned lock of the
//     state answers the same text through `Guarded::with_lock_or`. A command whose state is a
//     declared parameter (`param::State`, commands/command.h) answers the framework's "state not
//     managed" text instead, before its body runs;
//   - `state_if_registered<T>(app)` (skip): a sweep, a window callback or a notification that has
//     nothing to act on without the state goes on silently (nullptr);
//   - `registered_state<T>(app, name)` (exit): code that cannot go on without a state the
//     application always registers ends the process. That cannot happen after the application's
//     construction, so reaching it means the program itself is broken, and it ends the way any
//     unrecoverable failure does: one line on stderr and exit code 101.
// Nothing else looks a managed state up by type. Any thread.
#pragma once

#include <string_view>

#include "base/result.h"
#include "framework/app.h"

namespace korvane::desktop {

inline constexpr const char* kDesktopStateUnavailable = "DESKTOP_STATE_UNAVAILABLE";
inline constexpr const char* kMigrationStateUnavailable = "MIGRATION_STATE_UNAVAILABLE";

[[noreturn]] void exit_for_missing_state(std::string_view state_name);

// Answer policy: the registered state (never nullptr), or `unavailable_text` when none is registered.
template <typename T>
Result<T*> managed_state(const fw::App& app, const char* unavailable_text) {
    T* state = app.state<T>();
    if (state == nullptr) return Err(unavailable_text);
    return state;
}

// Skip policy: the registered state, or nullptr for a caller that then has nothing to do.
template <typename T>
T* state_if_registered(const fw::App& app) {
    return app.state<T>();
}

// Exit policy: the state the application always registers; ends the process when it is not.
template <typename T>
T& registered_state(const fw::App& app, std::string_view state_name) {
    T* state = app.state<T>();
    if (state == nullptr) exit_for_missing_state(state_name);
    return *state;
}

}  // namespace korvane::desktop
