// The subset of URL patterns that the capability sets are written in: "<scheme>://<host>[:<port>]<path>"
// where the path may hold "*" (any run of characters, "/" included) and nothing else is special.
// Matching a page URL:
//   - scheme and host equal (the host as the URL parser serialises it);
//   - the port equal to the pattern's; a pattern without a port matches only a URL without one, that
//     is, on the scheme's default port (the URL parser drops a default port);
//   - the path (percent-encoded, as serialised) matched against the path pattern;
//   - user name, password, query and fragment are not looked at.
// Values; any thread. Matching is linear in the URL's length for the patterns used here (one "*").
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/url.h"

namespace korvane::config {

class UrlPattern {
public:
    // Refuses a pattern outside the subset ("invalid URL pattern `{text}`").
    static Result<UrlPattern> parse(std::string_view text);

    bool matches(const Url& url) const;
    const std::string& text() const { return m_text; }

private:
    std::string m_text;
    std::string m_scheme;
    std::string m_host;
    std::string m_port;  // "" for the default port
    std::string m_path;
};

}  // namespace korvane::config
