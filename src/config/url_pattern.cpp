#include "config/url_pattern.h"

#include "base/glob.h"

namespace korvane::config {

Result<UrlPattern> UrlPattern::parse(std::string_view text) {
    auto refuse = [&] { return Err("invalid URL pattern `" + std::string(text) + "`"); };
    // Only "*" in the path is special; the characters that would start groups, names or other parts
    // of a pattern are refused, so a pattern never means more than it reads.
    for (char c : text) {
        if (c == '(' || c == ')' || c == '{' || c == '}' || c == '?' || c == '#' || c == '+' || c == '\\' ||
            c == '@') {
            return refuse();
        }
    }
    const std::size_t separator = text.find("://");
    if (separator == std::string_view::npos) return refuse();
    const std::size_t path_start = text.find('/', separator + 3);
    if (path_start == std::string_view::npos) return refuse();
    const std::string_view authority = text.substr(separator + 3, path_start - separator - 3);
    if (authority.find('*') != std::string_view::npos) return refuse();
    // ":" would start a named group in a path pattern.
    if (text.find(':', path_start) != std::string_view::npos) return refuse();
    // The parser gives the scheme, host and port their canonical forms; the path is kept as written.
    auto url = Url::parse(std::string(text.substr(0, path_start)) + "/");
    if (!url || !url->has_host() || url->hostname().empty() || url->has_credentials()) return refuse();
    UrlPattern pattern;
    pattern.m_text = std::string(text);
    pattern.m_scheme = url->scheme();
    pattern.m_host = url->hostname();
    pattern.m_port = url->port();
    pattern.m_path = std::string(text.substr(path_start));
    return pattern;
}

bool UrlPattern::matches(const Url& url) const {
    if (url.scheme() != m_scheme || !url.has_host() || url.hostname() != m_host) return false;
    if (url.port() != m_port) return false;
    return glob_match(m_path, url.pathname());
}

}  // namespace korvane::config
