// Writing the cookies of a service answer into a window's cookie store. The bridge does it for the
// calling window of a request, the login session fetch for the login window; both refuse the whole
// answer when one cookie is unacceptable, then write the cookies one by one and prove around each
// write, with the session-cookie fingerprint, that the store holds what the caller expects: before a
// write the expected fingerprint, after it the one predicted from the caller's own copy of the
// cookies. A session that changed underneath shows up as a mismatch.
//
// The callers differ only in the guard each step runs under (the bridge's qualification checks, the
// login attempt's checks): it is handed in as a callable, together with the store's window.
//
// Thread: a task of the runtime (the stage waits for the main thread while it reads the store). The
// guard's lock is held only around each write's post, never across a read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/sha256.h"
#include "base/url.h"
#include "framework/abort.h"
#include "framework/app.h"
#include "framework/window.h"
#include "net/http_message.h"
#include "session/session_cookies.h"

namespace korvane::session {

inline constexpr const char* kCookieDomainDenied = "DESKTOP_COOKIE_DOMAIN_DENIED";
inline constexpr const char* kAuthChanged = "DESKTOP_AUTH_CHANGED_DURING_REQUEST";
inline constexpr const char* kRequestAborted = "DESKTOP_REQUEST_ABORTED";

// An action run under a guard: a cookie write, or nothing when only the guard's checks count.
using GuardedAction = std::function<Result<void>()>;
// Runs the caller's checks for `page` (the window's page URL, read just before) and then `action`
// while the checks still hold; answers the first failure or the action's result. It must not wait
// for the main thread while it holds a lock.
using CookieGuard = std::function<Result<void>(const Url& page, const GuardedAction& action)>;

// The store the stage writes to and the guard its steps run under.
struct GuardedCookieStore {
    fw::WindowHandle window;
    CookieGuard guard;
    // Set: the stage stops with "DESKTOP_REQUEST_ABORTED" at its next step once aborted.
    const fw::AbortHandle* abort = nullptr;
};

// The request on whose behalf the bridge's stage works.
struct BridgeContext {
    fw::App app;
    fw::WindowHandle window;
    std::uint64_t generation = 0;
    // Set: the stage stops at its next step once the request is aborted, writing nothing more.
    const fw::AbortHandle* abort = nullptr;
};

// Every "set-cookie" value of the answer checked and completed (domain defaults to the target's
// host, path to "/"). "DESKTOP_COOKIE_WRITE_FAILED", "DESKTOP_INVALID_ORIGIN",
// "DESKTOP_COOKIE_DOMAIN_DENIED".
Result<std::vector<ResponseCookie>> collect_response_cookies(const net::HeaderList& headers,
                                                             const Url& target);

// Writes `cookies` (from collect_response_cookies) into the store and answers the fingerprint the
// store shows after the last write. Before anything is written the store must still show
// `expected`, the page must be readable and the guard must pass with no action; with no cookie that
// is all, and `expected` is the answer.
Result<Sha256Digest> write_response_cookies(const std::vector<ResponseCookie>& cookies, const Url& target,
                                            const GuardedCookieStore& store, const Sha256Digest& expected);

// The bridge's stage: collects the answer's cookies and writes them under the bridge's guard
// (`with_guarded_http_state` for the context's window and generation).
Result<Sha256Digest> write_back_response_cookies(const net::HeaderList& headers, const Url& target,
                                                 const BridgeContext& context,
                                                 const Sha256Digest& request_fingerprint);

}  // namespace korvane::session
