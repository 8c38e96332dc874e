// WHATWG URL: parsing, serialisation and origins, for special (http, https, ...) and non-special
// schemes (korvane, korvane-start, korvane-migration, ...). Values are immutable after parsing.
// Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace korvane {

class Url {
public:
    // Parses `input` (optionally against `base`), as the URL Standard's basic URL parser does.
    // Fails with "invalid URL" text when the standard reports failure.
    static Result<Url> parse(std::string_view input, const Url* base = nullptr);
    static Result<Url> parse(std::string_view input, std::string_view base);

    // The serialisations of the URL Standard's API (the same strings as `new URL(...)` in a browser).
    const std::string& href() const { return m_href; }
    std::string protocol() const;  // "https:"
    std::string username() const;
    std::string password() const;
    std::string host() const;      // hostname plus ":port" when a port is set
    std::string hostname() const;  // IPv6 in brackets
    std::string port() const;      // "" when absent or default
    std::string pathname() const;
    std::string search() const;  // "" or "?..."
    std::string hash() const;    // "" or "#..."
    std::string origin() const;  // "null" for opaque origins

    // Components without decoration.
    const std::string& scheme() const { return m_scheme; }  // "https"
    bool has_host() const { return m_host.has_value(); }
    const std::optional<std::string>& host_serialized() const { return m_host; }
    std::optional<uint16_t> port_number() const { return m_port; }  // none when absent or default
    // The port, else the scheme's default port (http 80, https 443, ws 80, wss 443, ftp 21).
    std::optional<uint16_t> port_or_known_default() const;
    // The default port of a special scheme; none for every other scheme (file included).
    static std::optional<uint16_t> default_port(std::string_view scheme);
    bool is_special() const;
    bool has_opaque_path() const { return m_opaque_path; }
    bool has_credentials() const { return !m_username.empty() || !m_password.empty(); }
    const std::optional<std::string>& query() const { return m_query; }        // without "?"
    const std::optional<std::string>& fragment() const { return m_fragment; }  // without "#"

    // The href without the fragment.
    std::string without_fragment() const;

    friend bool operator==(const Url& a, const Url& b) { return a.m_href == b.m_href; }

private:
    friend class UrlParser;
    std::string serialize_path() const;
    std::string serialize() const;

    std::string m_href;
    std::string m_scheme;
    std::string m_username;
    std::string m_password;
    std::optional<std::string> m_host;
    std::optional<uint16_t> m_port;
    std::vector<std::string> m_path;
    std::string m_opaque_path_text;
    bool m_opaque_path = false;
    std::optional<std::string> m_query;
    std::optional<std::string> m_fragment;
};

// application/x-www-form-urlencoded, as URLSearchParams parses and serialises it.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);
std::string serialize_form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace korvane
