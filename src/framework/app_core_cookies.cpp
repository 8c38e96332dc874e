// The engine's side of the cookie store: the platform's asynchronous store, awaited by callers off
// the main thread, or written without waiting with the answer on the main thread.
#include "framework/app_core.h"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <utility>

namespace korvane::fw::detail {

namespace {

constexpr const char* kCookieStoreOnMain = "the cookie store cannot be used from the main thread";
constexpr const char* kCookieNeedsDomain = "a cookie needs a domain";
constexpr auto kCookieStoreTimeout = std::chrono::seconds(30);

// Runs one asynchronous cookie operation on the main thread and waits for its completion.
template <typename T, typename Start>
Result<T> await_cookie_op(AppCore& core, Start start) {
    if (core.is_main_thread()) return Err(kCookieStoreOnMain);
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    bool posted = core.post([&core, promise, start = std::move(start)]() mutable {
        // The backend may complete before returning or later; only the first completion counts.
        auto once = std::make_shared<std::once_flag>();
        start(core.backend(), [promise, once](Result<T> outcome) {
            std::call_once(*once, [&] { promise->set_value(std::move(outcome)); });
        });
    });
    if (!posted) return Err(kLoopNotRunning);
    if (future.wait_for(kCookieStoreTimeout) != std::future_status::ready) {
        return Err("the cookie store did not answer");
    }
    return future.get();
}

// Queues one asynchronous cookie write for the main thread and returns; `done` gets its answer there.
template <typename Start>
Result<void> post_cookie_write(AppCore& core, Start start, CookieWriteDone done) {
    // Held weakly: a write still queued when the loop ends must not keep the application alive.
    bool posted = core.post([weak = core.weak_from_this(), start = std::move(start), done = std::move(done)] {
        auto owner = weak.lock();
        if (!owner) return;
        // The backend may complete before returning or later; only the first completion counts.
        auto once = std::make_shared<std::once_flag>();
        start(owner->backend(), [once, done](Result<void> outcome) {
            std::call_once(*once, [&] {
                if (done) done(std::move(outcome));
            });
        });
    });
    if (!posted) return Err(kLoopNotRunning);
    return {};
}

}  // namespace

Result<std::vector<Cookie>> AppCore::cookies(const std::optional<Url>& url) {
    return await_cookie_op<std::vector<Cookie>>(
        *this, [url](Backend& backend, auto done) { backend.get_cookies(url, std::move(done)); });
}

Result<void> AppCore::set_cookie(const Cookie& cookie) {
    if (!cookie.domain || cookie.domain->empty()) return Err(kCookieNeedsDomain);
    return await_cookie_op<void>(
        *this, [cookie](Backend& backend, auto done) { backend.set_cookie(cookie, std::move(done)); });
}

Result<void> AppCore::delete_cookie(const Cookie& cookie) {
    return await_cookie_op<void>(
        *this, [cookie](Backend& backend, auto done) { backend.delete_cookie(cookie, std::move(done)); });
}

Result<void> AppCore::post_set_cookie(const Cookie& cookie, CookieWriteDone done) {
    if (!cookie.domain || cookie.domain->empty()) return Err(kCookieNeedsDomain);
    return post_cookie_write(
        *this, [cookie](Backend& backend, auto answer) { backend.set_cookie(cookie, std::move(answer)); },
        std::move(done));
}

Result<void> AppCore::post_delete_cookie(const Cookie& cookie, CookieWriteDone done) {
    return post_cookie_write(
        *this, [cookie](Backend& backend, auto answer) { backend.delete_cookie(cookie, std::move(answer)); },
        std::move(done));
}

}  // namespace korvane::fw::detail
