// The navigation and new-window rules of every window the shell builds. A window keeps an in-place
// navigation only to one of its own pages; every other URL, and every URL a page asks to open in a
// new window, goes to the system's default handler (normally the user's browser). No page ever gets
// a second webview window. The login window's stricter rules are the core's
// (desktop/navigation_rules.h), since the session builds that window.
//
// Rules are fixed when a window is built; the start-up phase is read anew at every navigation. The
// framework calls the rules on its main thread; they take only the phase lock, for the read, and
// never wait.
#pragma once

#include <string>
#include <string_view>

#include "base/url.h"
#include "framework/fwd.h"
#include "framework/window.h"

namespace korvane::shell {

// The window kinds with their own rules. The main window also marks its page as not yet ready for a
// settings tab whenever it moves to another page.
enum class NavigationWindow { Main, Popover };

// The in-place navigation rule of the main window and the pop-overs: an own page (by the current
// phase) is allowed; any other URL is handed to the system opener and refused.
fw::NavigationDecision route_external_navigation(const fw::App& app, NavigationWindow window, const Url& url);

// Installs the navigation rule above and the new-window rule (every URL to the system opener, no
// window) on a window that is about to be built.
void install_navigation_policy(fw::WindowBuilder& builder, const fw::App& app, NavigationWindow window);

}  // namespace korvane::shell
