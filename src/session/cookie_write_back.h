// The stage of a bridge request that writes the cookies the service set into the calling window's
// cookie store. It refuses the whole answer when one cookie is unacceptable, then writes them one by
// one and proves around each write, with the session-cookie fingerprint, that the store holds what
// the request expects: before a write the expected fingerprint, after it the one predicted from the
// request's own copy of the cookies. A session that changed underneath shows up as a mismatch.
//
// Thread: a bridge request's task (it waits for the main thread while it reads the store). The
// bridge lock is held only around each write's post, never across a read.
#pragma once

#include <cstdint>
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

// The request on whose behalf the stage works.
struct BridgeContext {
    fw::App app;
    fw::WindowHandle window;
    std::uint64_t generation = 0;
    // Set: the stage stops at its next step once the request is aborted, writing nothing more.
    const fw::AbortHandle* abort = nullptr;
};

// Step 1 alone: every "set-cookie" value of the answer checked and completed (domain defaults to the
// target's host, path to "/"). "DESKTOP_COOKIE_WRITE_FAILED", "DESKTOP_INVALID_ORIGIN",
// "DESKTOP_COOKIE_DOMAIN_DENIED".
Result<std::vector<ResponseCookie>> collect_response_cookies(const net::HeaderList& headers,
                                                             const Url& target);

// Writes the answer's cookies and answers the fingerprint the store shows after the last write (the
// request fingerprint when the answer set none, after one read that must still show it).
Result<Sha256Digest> write_back_response_cookies(const net::HeaderList& headers, const Url& target,
                                                 const BridgeContext& context,
                                                 const Sha256Digest& request_fingerprint);

}  // namespace korvane::session
