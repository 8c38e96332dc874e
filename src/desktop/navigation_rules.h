// Navigation rules that more than one subsystem installs: the hand-over of a URL to the system opener
// (the shell's windows and the login window), and the login window's rules, which keep it inside the
// sign-in flow, open only the service's public pages in the browser, and drop everything else (the
// session builds that window).
//
// Rules are fixed when a window is built. The framework calls them on its main thread; they take no
// lock and never wait.
#pragma once

#include <string>
#include <string_view>

#include "base/url.h"
#include "framework/fwd.h"
#include "framework/window.h"

namespace korvane::desktop {

// Hands the URL's text to the system opener when it is a mailto, tel, http or https URL (the opener
// plugin's scope), and drops any other. A failure is dropped: nothing can be done about it.
void open_external_url(const fw::App& app, const std::string& url);

// The login window's in-place rule for the attempt origin `origin` (scheme, "://", host and a
// non-default port): no credentials; on that origin only "/desktop-login" and the provider callback;
// elsewhere only https pages of the identity provider's sign-in host at its default port.
bool is_login_navigation_allowed(const Url& url, std::string_view origin);

// "/terms", "/privacy" or "/forgot-password" on `origin` (query and fragment not looked at).
bool is_login_public_path(const Url& url, std::string_view origin);

// Installs the login window's rules: `is_login_navigation_allowed` in place (a refused navigation
// opens nothing), and the public pages alone handed to the system opener on a new-window request.
void install_login_navigation_policy(fw::WindowBuilder& builder, const fw::App& app, std::string origin);

}  // namespace korvane::desktop
