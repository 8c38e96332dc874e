// CookieJar: an in-memory cookie store with the matching rules of browsers (RFC 6265): host-only and
// domain cookies, path matching, Secure only over https/wss, expiry against the injected wall clock,
// and the listing order of browsers (longer paths first, then earlier creation).
// Owner: the headless backend; any thread (one internal mutex).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/result.h"
#include "base/url.h"
#include "framework/clock.h"
#include "framework/cookie.h"

namespace korvane::headless {

class CookieJar {
public:
    explicit CookieJar(std::shared_ptr<fw::Clock> clock);

    // Adds or replaces the cookie with the same (name, domain, host_only, path); a replaced cookie
    // keeps its creation order. A cookie already expired removes the stored one instead. Domain and
    // path are normalised (lower case, no leading dot; an empty or relative path becomes "/").
    Result<void> set(const fw::Cookie& cookie);
    // Removes the cookie with the same identity; removing an absent cookie succeeds.
    void remove(const fw::Cookie& cookie);
    // Every live cookie, in creation order.
    std::vector<fw::Cookie> all() const;
    // The live cookies a request to `url` carries, in the order browsers send them.
    std::vector<fw::Cookie> for_url(const Url& url) const;
    void clear();

    // The rules, exposed for tests of their own.
    static bool domain_matches(const fw::Cookie& cookie, const std::string& host);
    static bool path_matches(const std::string& cookie_path, const std::string& request_path);

private:
    struct Entry {
        fw::Cookie cookie;
        uint64_t created = 0;
    };
    bool expired(const fw::Cookie& cookie) const;
    void purge_expired_locked();

    std::shared_ptr<fw::Clock> m_clock;
    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
    uint64_t m_next_created = 1;
};

}  // namespace korvane::headless
