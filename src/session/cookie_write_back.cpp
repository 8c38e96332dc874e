/*
 * Stores the cookies of a service answer in the window's cookie store, provided the session there
 * is still the one the request was sent with. The answer's Set-Cookie lines are first all parsed
 * and checked against the target host. Each cookie is then written between two reads of the store,
 * whose fingerprints must match the expected one. A local snapshot receives the same changes and
 * yields the next expected fingerprint, and the last one is returned to the caller. Abort and the
 * guard's checks are repeated along the way, because the state can change between steps.
 */
#include "session/cookie_write_back.h"

#include <algorithm>
#include <chrono>

#include "net/set_cookie.h"
#include "session/bridge_rules.h"
#include "session/http_state.h"

namespace korvane::session {

namespace {

bool is_visible_ascii(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c <= 0x7E);
    });
}

std::string_view without_leading_dots(std::string_view domain) {
    while (domain.starts_with('.'))
        domain.remove_prefix(1);
    return domain;
}

Result<void> check_not_aborted(const GuardedCookieStore& store) {
    // A store without an abort handle counts as not aborted.
    if (store.abort && store.abort->is_aborted()) return Err(kRequestAborted);
    return {};
}

// The store owner's page URL, which the guard checks; unreadable means a foreign caller.
Result<Url> read_page_url(const GuardedCookieStore& store) {
    Result<Url> page = store.window.url();
    if (!page) return Err(kCallerDenied);
    return page;
}

// Reads the store for `target` and requires the `expected` fingerprint.
Result<CookieList> read_expecting(const GuardedCookieStore& store, const Url& target,
                                  const Sha256Digest& expected) {
    CookieList cookies = TRY(read_webview_cookies(store.window, target));
    // Checked after the read, so an abort that came in meanwhile is reported as such and not as a
    // changed session.
    TRY(check_not_aborted(store));
    if (session_cookie_fingerprint(cookies) != expected) return Err(kAuthChanged);
    return cookies;
}

// The guard's checks alone, for the page as it is now.
Result<void> guarded_checks(const GuardedCookieStore& store) {
    const Url page = TRY(read_page_url(store));
    // The empty action makes the guard run its checks and write nothing.
    return store.guard(page, [] { return Result<void>(); });
}

}  // namespace

Result<std::vector<ResponseCookie>> collect_response_cookies(const net::HeaderList& headers,
                                                             const Url& target) {
    std::vector<ResponseCookie> accepted;
    for (std::string_view value : net::header_values(headers, "set-cookie")) {
        if (!is_visible_ascii(value)) return Err(kCookieWriteFailed);
        Result<net::SetCookie> parsed = net::parse_set_cookie(value);
        if (!parsed) return Err(kCookieWriteFailed);
        const auto& host = target.host_serialized();
        // Tested inside the loop, so a target without a host is an error only when the answer sets
        // a cookie.
        if (!host || host->empty()) return Err(kInvalidOrigin);
        ResponseCookie cookie{std::move(*parsed), false, false};
        if (cookie.cookie.domain) {
            // Only the target host itself is accepted: for app.example.com, ".app.example.com"
            // passes, while "example.com" and "x.app.example.com" are denied.
            if (without_leading_dots(*cookie.cookie.domain) != *host) return Err(kCookieDomainDenied);
        } else {
            cookie.cookie.domain = *host;
            // The domain is now filled in either way, so this flag alone records that the service
            // named none.
            cookie.host_only = true;
        }
        if (!cookie.cookie.path) cookie.cookie.path = "/";
        cookie.deletes = cookie.cookie.deletes();
        accepted.push_back(std::move(cookie));
    }
    return accepted;
}

// With cookies A and B and a starting fingerprint F0, the store must show F0 before A, F1 after A
// and again before B, and F2 after B; F2 is returned. Without cookies the first read and the
// guard's checks still run, and F0 comes back. An error part way ends the loop, and cookies
// written before it stay in the store.
Result<Sha256Digest> write_response_cookies(const std::vector<ResponseCookie>& cookies, const Url& target,
                                            const GuardedCookieStore& store,
                                            const Sha256Digest& expected_first) {
    CookieList snapshot = TRY(read_expecting(store, target, expected_first));
    TRY(guarded_checks(store));
    Sha256Digest expected = expected_first;

    for (const ResponseCookie& cookie : cookies) {
        // One instant serves both the conversion and the merge, so the two cannot work from
        // different times.
        const auto now = std::chrono::system_clock::now();
        const fw::Cookie converted = make_webview_cookie(cookie, now);
        // Only the check matters here, and the list is discarded; the snapshot carries the
        // expected state from one cookie to the next.
        TRY(read_expecting(store, target, expected));
        // Read before the guard is entered and handed to it, so the action under the guard
        // consists of the write alone.
        const Url page = TRY(read_page_url(store));
        TRY(check_not_aborted(store));
        const CookieWrite mode = cookie.deletes ? CookieWrite::Delete : CookieWrite::Set;
        // The write is posted while the guard holds, so nothing it checks can change between the
        // checks and the write.
        TRY(store.guard(page, [&] { return write_webview_cookie(mode, store.window, converted); }));
        // Merged only after the write was accepted; the new fingerprint then describes what the
        // store should hold, and the read below is measured against it.
        merge_response_cookie(snapshot, cookie, target, now);
        expected = session_cookie_fingerprint(snapshot);
        // The confirming read is posted behind the write, so it sees it.
        CookieList confirmed = TRY(read_webview_cookies(store.window, target));
        TRY(check_not_aborted(store));
        TRY(guarded_checks(store));
        if (session_cookie_fingerprint(confirmed) != expected) return Err(kAuthChanged);
    }
    return expected;
}

Result<Sha256Digest> write_back_response_cookies(const net::HeaderList& headers, const Url& target,
                                                 const BridgeContext& context,
                                                 const Sha256Digest& request_fingerprint) {
    // Nothing is written unless every cookie of the answer is acceptable.
    const std::vector<ResponseCookie> cookies = TRY(collect_response_cookies(headers, target));
    // The guard refers to `context` instead of copying it, which works because this object is used
    // only within the call below.
    const GuardedCookieStore store{
        context.window,
        [&context](const Url& page, const GuardedAction& action) {
            return with_guarded_http_state(context.app, context.window.label(), context.generation, page,
                                           action);
        },
        context.abort,
    };
    return write_response_cookies(cookies, target, store, request_fingerprint);
}

}  // namespace korvane::session
