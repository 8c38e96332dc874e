// URL serialisation, the URL API's component getters, and origins.

#include "base/url.h"

namespace korvane {

namespace {

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

}  // namespace

std::optional<uint16_t> Url::default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool Url::is_special() const {
    return is_special_scheme(m_scheme);
}

std::optional<uint16_t> Url::port_or_known_default() const {
    return m_port ? m_port : default_port(m_scheme);
}

// Each segment brings its own leading slash, so an empty list gives "", and the segments "a" and
// "" give "/a/".
std::string Url::serialize_path() const {
    if (m_opaque_path) return m_opaque_path_text;
    std::string out;
    for (const std::string& segment : m_path) {
        out.push_back('/');
        out += segment;
    }
    return out;
}

// Optional parts are written whenever they are present, even if empty: an empty query still leaves
// its "?", whereas search() returns "" for it. With no host, the path segments "" and "x" come out
// as "/.//x" after the scheme.
std::string Url::serialize() const {
    std::string out = m_scheme + ":";
    if (m_host) {
        out += "//";
        if (has_credentials()) {
            out += m_username;
            // A password without a username still needs the colon, as in ":pw@".
            if (!m_password.empty()) out += ":" + m_password;
            out.push_back('@');
        }
        out += *m_host;
        if (m_port) out += ":" + std::to_string(*m_port);
    } else if (!m_opaque_path && m_path.size() > 1 && m_path[0].empty()) {
        // Without this, a path starting with an empty segment would read back as a host.
        out += "/.";
    }
    out += serialize_path();
    if (m_query) out += "?" + *m_query;
    if (m_fragment) out += "#" + *m_fragment;
    return out;
}

std::string Url::protocol() const {
    return m_scheme + ":";
}
std::string Url::username() const {
    return m_username;
}
std::string Url::password() const {
    return m_password;
}

std::string Url::host() const {
    if (!m_host) return "";
    if (!m_port) return *m_host;
    return *m_host + ":" + std::to_string(*m_port);
}

std::string Url::hostname() const {
    return m_host.value_or("");
}
std::string Url::port() const {
    return m_port ? std::to_string(*m_port) : "";
}
std::string Url::pathname() const {
    return serialize_path();
}
std::string Url::search() const {
    return m_query && !m_query->empty() ? "?" + *m_query : "";
}
std::string Url::hash() const {
    return m_fragment && !m_fragment->empty() ? "#" + *m_fragment : "";
}

// The blob case recurses only into an http or https URL, so it ends after one step. An inner URL
// that fails to parse, or has another scheme, gives "null".
std::string Url::origin() const {
    if (m_scheme == "blob") {
        // A blob URL's origin is that of the URL inside its path, when that is an HTTP(S) URL.
        Result<Url> inner = parse(serialize_path());
        if (inner && (inner->m_scheme == "http" || inner->m_scheme == "https")) return inner->origin();
        return "null";
    }
    // What passes here is http, https, ws, wss or ftp. host() adds the port only when one is
    // stored.
    if (!is_special() || m_scheme == "file") return "null";
    return m_scheme + "://" + host();
}

std::string Url::without_fragment() const {
    if (!m_fragment) return m_href;
    return m_href.substr(0, m_href.size() - m_fragment->size() - 1);
}

}  // namespace korvane
