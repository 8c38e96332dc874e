// The login window: `desktop_open_login` opens a login attempt and the "desktop-login" window that
// shows the service's sign-in page for it, or brings back the window of the attempt already open for
// the current service origin. The window keeps to the sign-in flow (the shell's login navigation
// rules) and, when it goes, ends its attempt unless a newer one has begun meanwhile.
//
// Threads: the command runs on the thread that delivers IPC (main); window work is carried out on
// the main thread by the framework, and the login lock is held only for the short reads and updates
// around it, never across a window operation. The destroy handler runs on the main thread.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "framework/app.h"
#include "framework/window.h"

namespace korvane::session {

inline constexpr const char* kLoginWindowTitle = "登录 Korvane";
inline constexpr double kLoginWindowWidth = 520;
inline constexpr double kLoginWindowHeight = 760;

// The command body. "DESKTOP_CALLER_DENIED", "DESKTOP_STATE_UNAVAILABLE",
// "DESKTOP_LOGIN_WINDOW_FAILED", "DESKTOP_INVALID_ORIGIN".
Result<void> desktop_open_login(const fw::App& app, const fw::WindowHandle& window);

// The login window's event handler, bound to the attempt the window was built for: its destruction
// ends that attempt when it is still the current one. Every other event, a newer attempt or a
// poisoned state leaves everything as it is.
void on_login_window_event(const fw::App& app, std::uint64_t attempt, const fw::WindowEvent& event);

}  // namespace korvane::session
