/*
 * Sorts page URLs by scheme, host, port and credentials, and keeps no state. The two public page
 * tests differ only in the LoopbackHosts value they hand to one shared helper, which tries the
 * app's local addresses first and falls through to the web-site test. Host names are compared
 * whole, so a subdomain of a listed name doesn't match.
 */
#include "desktop/page_urls.h"

#include <array>
#include <string>

#include "korvane/build_config.h"

namespace korvane::desktop {

namespace {

// The service's public web site answers under these four names and nowhere else.
bool is_service_web_host(const std::string& host) {
    const std::array<std::string_view, 4> hosts = {
        build_config::kServiceHost,
        build_config::kServiceWwwHost,
        build_config::kSecondWebDomain,
        build_config::kSecondWebWwwHost,
    };
    for (std::string_view candidate : hosts) {
        // A name configured as empty is skipped, so it can't match an empty host.
        if (!candidate.empty() && host == candidate) return true;
    }
    return false;
}

bool is_trusted_page_with(const Url& url, LoopbackHosts loopback) {
    if ((url.scheme() == kStartScheme || url.scheme() == build_config::kLocalScheme) && url.has_host() &&
        url.hostname() == kLocalHost) {
        return true;
    }
    return is_service_web_url(url, loopback);
}

}  // namespace

std::string local_origin() {
    return std::string(build_config::kLocalScheme) + "://" + std::string(kLocalHost);
}

bool is_loopback_host(const Url& url) {
    if (!url.has_host()) return false;
    const std::string host = url.hostname();
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

bool is_service_web_url(const Url& url, LoopbackHosts loopback) {
    // Credentials in a page address are never part of a page we trust, whatever the host.
    if (url.has_credentials()) return false;
    const std::optional<uint16_t> port = url.port_or_known_default();

    // An empty optional never equals 443, so a URL without a known port fails this test.
    if (url.scheme() == "https" && url.has_host() && is_service_web_host(url.hostname()) && port == 443) {
        return true;
    }
    if (loopback == LoopbackHosts::Denied) return false;
    return (url.scheme() == "http" || url.scheme() == "https") && is_loopback_host(url) && port.has_value() &&
           *port != 0;
}

bool is_local_app_page(const Url& url) {
    return url.scheme() == build_config::kLocalScheme && url.has_host() && url.hostname() == kLocalHost;
}

bool is_trusted_page_url(const Url& url) {
    return is_trusted_page_with(url, LoopbackHosts::Denied);
}

bool is_trusted_page_url_or_loopback(const Url& url) {
    return is_trusted_page_with(url, LoopbackHosts::Allowed);
}

}  // namespace korvane::desktop
