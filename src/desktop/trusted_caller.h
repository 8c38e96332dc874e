// The caller checks of the local-entry commands: a page of the app's own local origin in one of the
// shell's ordinary windows ("main", "quick-add", "tray"), while the start-up phase is at least local
// entry. In remote entry, the phase of every start, they refuse every caller.
//
// Any thread; reading the calling page's URL is carried out on the main thread by the framework, and
// no lock is held here.
#pragma once

#include <string_view>

#include "base/result.h"
#include "base/url.h"
#include "framework/fwd.h"

namespace korvane::desktop {

inline constexpr const char* kCallerDenied = "DESKTOP_CALLER_DENIED";

// Which windows a check accepts.
enum class CallerWindows { Ordinary, MainOnly };

// The label is an ordinary window's and the URL is a page of the app's own local scheme on
// "localhost" without user name or password (port and path not looked at).
bool is_trusted_caller(std::string_view label, const Url& page);

// The calling page must be readable, the phase `LocalEntry` or `IdentityLocked`, the window "main"
// (MainOnly) or any ordinary window, and the page of the app's own local origin with no port, no user
// name and no password. Anything else: "DESKTOP_CALLER_DENIED".
Result<void> check_trusted_caller(const fw::App& app, const fw::WindowHandle& window, CallerWindows windows);

}  // namespace korvane::desktop
