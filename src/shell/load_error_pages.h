// The page a shell window shows when a page of the service could not be loaded (no network, the
// service down, a TLS failure), in place of the web engine's bare English text: the app's own page on
// the "korvane-error" scheme, in Chinese like the start page, with the address and a "重试" button.
// Retrying is a navigation to the address: from the button or the reload keys on the page, when the
// network comes back, when the window comes back on the screen or gains the focus (restored, picked
// in the task list, brought forward), and when a quiet probe finds the service back
// (load_error_probe.h).
//
// The page is of its own scheme, so no command gate or capability set lets it call anything; it only
// navigates. It names only pages of the service's public web site: any other address gets a 404.
//
// Threads: the page-load and network handlers run on the main thread (the framework calls them
// there); serve_load_error_page wherever the framework answers scheme requests; the URL functions are
// pure (any thread).
#pragma once

#include <optional>
#include <string_view>

#include "base/url.h"
#include "framework/fwd.h"
#include "framework/scheme.h"
#include "framework/window.h"

namespace korvane::shell {

inline constexpr std::string_view kLoadErrorScheme = "korvane-error";
// The token of the page's template that the failed address replaces (a JSON string literal or null).
inline constexpr std::string_view kFailedUrlToken = "window.__KORVANE_FAILED_URL__";

// The page's template (kPageHead and the error card, with the token once).
const std::string& load_error_page_template();

// "korvane-error://localhost/?url=<failed, form-encoded>".
Url load_error_page_url(const Url& failed);
// The address an error page names, when `page` is one and the address a page of the service's public
// web site; none otherwise.
std::optional<Url> load_error_page_target(const Url& page);

// The page for the address in the request's query; 404 when there is none or it is not a service page.
fw::SchemeResponse serve_load_error_page(const fw::SchemeRequest& request);

// A window's page-load handler: a failed load of a service page shows the error page for it, and a page
// that loaded ends the window's quiet probe (load_error_probe.h).
void on_shell_page_load(const fw::WindowHandle& window, const fw::PageLoadEvent& event);
// Loads the address again when `window` shows an error page; false when it does not.
bool retry_load_error_page(const fw::WindowHandle& window);
// A window's event handler: the window came on the screen or gained the focus, so the user looks at
// it again: its error page, if it shows one, tries its address.
void retry_when_brought_back(const fw::WindowHandle& window, const fw::WindowEvent& event);
// The network is back: every window that shows an error page tries its address again.
void retry_failed_pages(fw::App& app);

}  // namespace korvane::shell
