/*
 * Stores cookies in memory and picks those that belong to a request. Cookies are normalised on the
 * way in, so that identity and host comparisons work on one spelling, and are kept in a vector in
 * creation order. Expiry is judged against the injected clock whenever cookies are read, while
 * expired entries are erased only when another cookie is set. One mutex guards the entries and the
 * creation counter.
 */
#include "framework/headless/cookie_jar.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace korvane::headless {

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative char values.
std::string lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// host_only is part of the identity, so a host-only cookie and a domain cookie of the same name,
// domain and path are stored side by side.
bool same_identity(const fw::Cookie& a, const fw::Cookie& b) {
    return a.name == b.name && a.domain == b.domain && a.host_only == b.host_only && a.path == b.path;
}

bool is_ip_address(const std::string& host) {
    if (!host.empty() && host.front() == '[') return true;  // IPv6
    if (host.empty()) return false;
    return std::all_of(host.begin(), host.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; });
}

// For example, domain ".Example.COM" becomes "example.com" and path "docs" becomes "/". A domain
// made only of dots ends up empty, which is why set() tests the domain again afterwards.
fw::Cookie normalised(fw::Cookie cookie) {
    if (cookie.domain) {
        std::string domain = lower(*cookie.domain);
        while (!domain.empty() && domain.front() == '.')
            domain.erase(domain.begin());
        cookie.domain = domain;
    }
    if (cookie.path.empty() || cookie.path.front() != '/') cookie.path = "/";
    if (!cookie.secure) cookie.secure = false;
    return cookie;
}

}  // namespace

CookieJar::CookieJar(std::shared_ptr<fw::Clock> clock) : m_clock(std::move(clock)) {}

bool CookieJar::expired(const fw::Cookie& cookie) const {
    return cookie.expires && fw::cookie_expired_at(*cookie.expires, m_clock->wall_now());
}

void CookieJar::purge_expired_locked() {
    std::erase_if(m_entries, [&](const Entry& entry) { return expired(entry.cookie); });
}

Result<void> CookieJar::set(const fw::Cookie& given) {
    if (!given.domain || given.domain->empty()) return Err("a cookie needs a domain");
    if (given.name.empty() && given.value.empty()) return Err("a cookie needs a name or a value");
    fw::Cookie cookie = normalised(given);
    if (cookie.domain->empty()) return Err("a cookie needs a domain");
    std::lock_guard lock(m_mutex);
    // Purging comes before the search, since erasing from the vector would invalidate the iterator
    // found below.
    purge_expired_locked();
    auto it = std::find_if(m_entries.begin(), m_entries.end(),
                           [&](const Entry& entry) { return same_identity(entry.cookie, cookie); });
    if (expired(cookie)) {
        if (it != m_entries.end()) m_entries.erase(it);
        return {};
    }
    if (it != m_entries.end()) {
        it->cookie = std::move(cookie);  // keeps its creation order
    } else {
        m_entries.push_back({std::move(cookie), m_next_created++});
    }
    return {};
}

void CookieJar::remove(const fw::Cookie& given) {
    if (!given.domain) return;
    // Normalised as in set(), so a cookie given with other capitals or a leading dot still finds
    // its stored entry.
    fw::Cookie cookie = normalised(given);
    std::lock_guard lock(m_mutex);
    std::erase_if(m_entries, [&](const Entry& entry) { return same_identity(entry.cookie, cookie); });
}

std::vector<fw::Cookie> CookieJar::all() const {
    std::lock_guard lock(m_mutex);
    std::vector<fw::Cookie> out;
    for (const auto& entry : m_entries) {
        // Expired entries are skipped rather than erased, as this method is const.
        if (!expired(entry.cookie)) out.push_back(entry.cookie);
    }
    return out;
}

// Only the host is lowered here; the cookie's domain must already be in lower case, as stored ones
// are.
bool CookieJar::domain_matches(const fw::Cookie& cookie, const std::string& host_in) {
    if (!cookie.domain) return false;
    std::string host = lower(host_in);
    const std::string& domain = *cookie.domain;
    if (host == domain) return true;
    if (cookie.host_only || is_ip_address(host)) return false;
    return host.size() > domain.size() &&
           host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
           host[host.size() - domain.size() - 1] == '.';
}

bool CookieJar::path_matches(const std::string& cookie_path, const std::string& request_path) {
    if (cookie_path.empty()) return false;
    if (cookie_path == request_path) return true;
    if (request_path.compare(0, cookie_path.size(), cookie_path) != 0) return false;
    // The request path is longer than the cookie path here, so the index is in range. "/docs"
    // matches "/docs/a" but not "/docsa".
    return cookie_path.back() == '/' || request_path[cookie_path.size()] == '/';
}

std::vector<fw::Cookie> CookieJar::for_url(const Url& url) const {
    const std::string& scheme = url.scheme();
    bool secure_scheme = scheme == "https" || scheme == "wss";
    if (!secure_scheme && scheme != "http" && scheme != "ws") return {};
    std::string host = url.hostname();
    std::string path = url.pathname();
    if (path.empty() || path.front() != '/') path = "/";

    // These pointers lead into m_entries, so the lock is held until the cookies have been copied
    // out.
    std::vector<const Entry*> matches;
    std::lock_guard lock(m_mutex);
    for (const auto& entry : m_entries) {
        const fw::Cookie& cookie = entry.cookie;
        if (expired(cookie)) continue;
        if (!domain_matches(cookie, host)) continue;
        if (!path_matches(cookie.path, path)) continue;
        if (cookie.secure.value_or(false) && !secure_scheme) continue;
        matches.push_back(&entry);
    }
    std::stable_sort(matches.begin(), matches.end(), [](const Entry* a, const Entry* b) {
        if (a->cookie.path.size() != b->cookie.path.size())
            return a->cookie.path.size() > b->cookie.path.size();
        return a->created < b->created;
    });
    std::vector<fw::Cookie> out;
    for (const Entry* entry : matches)
        out.push_back(entry->cookie);
    return out;
}

void CookieJar::clear() {
    std::lock_guard lock(m_mutex);
    m_entries.clear();
}

}  // namespace korvane::headless
