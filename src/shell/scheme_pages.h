// The three small pages the application serves on its own URL schemes, compiled into the program:
//   korvane-start      the start page: the loading screen, a reachability check of the service, then
//                      the service's "/today" page (or an error card with a retry button);
//   korvane-settings   a placeholder ("Developer settings unavailable");
//   korvane-migration  the control page of the offline-data migration.
// No window is sent to these schemes by the program; the framework calls a handler whenever a webview
// asks for one of their URLs. The handlers look at nothing in the request: every method, path, query
// and header gets the same answer. Main thread (the framework's scheme calls); the answers are built
// from fixed data and the production service origin, so they cannot fail.
#pragma once

#include <string>
#include <string_view>

#include "framework/fwd.h"
#include "framework/scheme.h"

namespace korvane::shell {

// The token of the start-page template that the start URL replaces (as a JSON string literal).
inline constexpr std::string_view kStartUrlToken = "window.__KORVANE_START_URL__";
inline constexpr std::string_view kHtmlContentType = "text/html; charset=utf-8";
inline constexpr std::string_view kSettingsPlaceholder = "Developer settings unavailable";

// Only inline script and style, and no connection at all: the page API reaches the native side
// through the webview's message handler, not through the network.
inline constexpr std::string_view kSchemePageCsp =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'none'";

// The start-page template (with the token once) and the migration control page.
const std::string& start_page_template();
std::string_view migration_control_page();

// The start page for `start_url`: the template with every token replaced by the quoted URL.
std::string start_page_body(std::string_view start_url);

fw::SchemeResponse serve_start_page(const fw::SchemeRequest& request);
fw::SchemeResponse serve_settings_page(const fw::SchemeRequest& request);
fw::SchemeResponse serve_migration_control_page(const fw::SchemeRequest& request);

// Registers the three schemes in the order korvane-start, korvane-settings, korvane-migration, then
// the load-error page's "korvane-error" (load_error_pages.h).
void register_scheme_pages(fw::Builder& builder);

}  // namespace korvane::shell
