// Cookie: one cookie of the shared cookie store. Values; any thread.
// Cookies the store lists always carry `domain` (without a leading dot): for a host-only cookie the
// host it was set for (`host_only` true, matches that host alone), else the Domain attribute's value
// (matches that domain and its subdomains). A cookie given to set_cookie needs a domain.
// Identity in the store: (name, domain, host_only, path).
#pragma once

#include <optional>
#include <string>

#include "framework/clock.h"

namespace korvane::fw {

enum class SameSite { Unspecified, None, Lax, Strict };

struct Cookie {
    std::string name;
    std::string value;
    std::optional<std::string> domain;
    bool host_only = true;
    std::string path = "/";
    std::optional<bool> secure;  // listed cookies always say; none on set means false
    bool http_only = false;
    SameSite same_site = SameSite::Unspecified;
    std::optional<WallTime> expires;  // UTC with sub-second part; none: session cookie

    friend bool operator==(const Cookie&, const Cookie&) = default;
};

}  // namespace korvane::fw
