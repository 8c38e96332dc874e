// The synchronous login commands around the login window: `desktop_open_login` (login_window.h), the
// login page's `desktop_login_context`, and the main window's `desktop_login_pending` and
// `desktop_login_lock`, through which the main page learns of a confirmed sign-in and locks it in
// (the work of the old identity cancelled and the local identity revoked) before it commits.
//
// Threads: every body runs on the thread that delivers IPC. `desktop_login_lock` holds the login lock
// while it cancels and revokes (lock order: login before start-up, migration and the work states);
// none of these waits for the main thread under the lock.
#pragma once

#include <cstdint>
#include <optional>

#include "base/json.h"
#include "base/result.h"
#include "commands/fwd.h"
#include "framework/app.h"
#include "framework/window.h"

namespace korvane::session {

// {"authOnly": true, "callbackPath": "/desktop-login"} for the login page of the open attempt.
Result<Json> desktop_login_context(const fw::App& app, const fw::WindowHandle& window);

// null, or {"attemptId", "ownerId", "reload"} for a confirmed login of the current service origin; a
// locked-in login only once every page has flushed its identity.
Result<Json> desktop_login_pending(const fw::App& app, const fw::WindowHandle& window);

// Locks in the confirmed login of attempt `attempt_id`: marks it for reload, cancels the old
// identity's work and revokes the local identity, whose answer is the command's.
Result<void> desktop_login_lock(const fw::App& app, const fw::WindowHandle& window, std::uint64_t attempt_id);

// Adds desktop_open_login, desktop_login_context, desktop_login_pending and desktop_login_lock (all
// synchronous).
void register_login_commands(commands::CommandTable& table);

}  // namespace korvane::session
