// Page-URL tests: which pages belong to the service's public web site, to a service on this machine,
// or to the app itself. The settings caller check, the windows' navigation rules, the local-entry
// caller checks and the AI-tool caller check all decide on these answers.
//
// Pure functions over parsed URLs; any thread. The host names come from the build configuration.
#pragma once

#include <string_view>

#include "base/url.h"

namespace korvane::desktop {

// Whether a page on a loopback host (a development service on this machine) may pass.
enum class LoopbackHosts { Denied, Allowed };

// The schemes of the pages that the shell serves itself: the start page, the developer-settings
// placeholder and the migration control page.
inline constexpr std::string_view kStartScheme = "korvane-start";
inline constexpr std::string_view kSettingsScheme = "korvane-settings";
inline constexpr std::string_view kMigrationScheme = "korvane-migration";
// The host under which the app's own local origin and the start pages are served.
inline constexpr std::string_view kLocalHost = "localhost";

// The app's own local origin, "<local scheme>://localhost", with no trailing slash.
std::string local_origin();

// True when the URL's host is exactly "localhost", "127.0.0.1" or "[::1]" as the parser writes it.
// A URL without a host fails.
bool is_loopback_host(const Url& url);

// True for an https page on one of the service's four web hosts at port 443 without credentials,
// or, when loopback hosts are allowed, an http or https page on a loopback host at a port other
// than 0 (again without credentials). Path, query and fragment play no part.
bool is_service_web_url(const Url& url, LoopbackHosts loopback);

// True when the URL's scheme is the app's own local scheme and its host is "localhost"; port,
// credentials and path are not looked at.
bool is_local_app_page(const Url& url);

// A page the shell trusts with its settings: a page of the app's own local origin or of the
// "korvane-start" scheme on host "localhost" (port, credentials and path not looked at), otherwise
// a page of the service's public web site.
bool is_trusted_page_url(const Url& url);

// The same, with a development service on a loopback host accepted as well (the AI-tool check).
bool is_trusted_page_url_or_loopback(const Url& url);

}  // namespace korvane::desktop
