// The session cookies of the service and the cookie operations the bridge and the identity probe
// share: reading a window's cookies for a URL, writing or deleting one, the fingerprint that names
// the session without keeping the token, and the prediction of what the store holds after a write.
//
// The store belongs to the embedded browser and lives on the main thread. `read_webview_cookies`
// waits for the main thread and must be called from a task, never from the main thread;
// `write_webview_cookie` only posts the write and returns, so it may be called while a lock is held
// that the main thread could want. The rest are pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/sha256.h"
#include "base/url.h"
#include "framework/clock.h"
#include "framework/cookie.h"
#include "framework/fwd.h"
#include "net/set_cookie.h"

namespace korvane::session {

inline constexpr const char* kCookieReadFailed = "DESKTOP_COOKIE_READ_FAILED";
inline constexpr const char* kCookieWriteFailed = "DESKTOP_COOKIE_WRITE_FAILED";

inline constexpr std::string_view kSessionCookieName = "better-auth.session_token";
inline constexpr std::string_view kSecureSessionCookieName = "__Secure-better-auth.session_token";

using CookieList = std::vector<fw::Cookie>;

// A cookie the service set, ready for the store: the Set-Cookie's attributes, a domain and a path
// (filled in by the caller when the header named none), and whether it asks for deletion.
struct ResponseCookie {
    net::SetCookie cookie;  // `domain` and `path` always set
    // The header named no Domain: the browser keeps such a cookie for the exact host only.
    bool host_only = false;
    // A Max-Age of zero or less; an Expires in the past alone never deletes.
    bool deletes = false;
};

enum class CookieWrite { Set, Delete };

// The window's cookies for `url`, in the store's order. "DESKTOP_COOKIE_READ_FAILED" on any failure.
Result<CookieList> read_webview_cookies(const fw::WindowHandle& window, const Url& url);

// The store's form of a response cookie: every attribute carried over; a Max-Age becomes the
// expiry it stands for at `now`, at most fw::kLatestCookieTime. The store keeps no Partitioned
// flag, so that one is dropped.
fw::Cookie make_webview_cookie(const ResponseCookie& cookie, fw::WallTime now);

// Hands the write (or deletion) to the main thread without waiting for it. Writes and later reads
// reach the store in the order they were made. "DESKTOP_COOKIE_WRITE_FAILED" when it cannot be
// handed over (the event loop has ended, or the cookie has no domain). A write the store refuses
// later is not reported here (the caller's confirming read sees it) but leaves one diagnostics line
// with the cookie's name and domain, never its value.
Result<void> write_webview_cookie(CookieWrite mode, const fw::WindowHandle& window, const fw::Cookie& cookie);

// "name=value" of every session cookie of the list, in list order.
std::vector<std::string> collect_session_cookies(const CookieList& cookies);

// SHA-256 of the session cookies' "name=value" texts, sorted byte-wise and joined with ";". The
// digest of zero bytes when there are none.
Sha256Digest session_cookie_fingerprint(const CookieList& cookies);

// Removes every snapshot cookie that is the same cookie as `cookie` in the store: the same name, the
// same domain (one leading dot ignored on each side), both host-only or both not, and the same path.
void remove_same_cookie(CookieList& snapshot, const ResponseCookie& cookie);

// Whether the store would return a cookie with this Domain and Secure flag for `url`.
bool cookie_matches_url(const std::optional<std::string>& domain, bool secure, const Url& url);

// Applies a cookie that was just written to (or deleted from) the store to the snapshot, so the
// fingerprint the store must show next can be predicted. `now` is the wall-clock time in UTC.
void merge_response_cookie(CookieList& snapshot, const ResponseCookie& cookie, const Url& url,
                           fw::WallTime now);
void merge_response_cookie(CookieList& snapshot, const ResponseCookie& cookie, const Url& url);

}  // namespace korvane::session
