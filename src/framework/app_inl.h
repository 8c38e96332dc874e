// Template bodies of App (included at the end of framework/app.h only).
#pragma once

#include <exception>
#include <future>
#include <memory>
#include <type_traits>

namespace korvane::fw {

namespace detail {

inline constexpr const char* kLoopNotRunning = "the event loop is not running";

template <typename R>
R loop_not_running() {
    if constexpr (std::is_void_v<R>) {
        return;
    } else if constexpr (IsResult<R>::value) {
        return Err(kLoopNotRunning);
    } else {
        return R{};
    }
}

}  // namespace detail

template <typename F>
auto App::invoke_on_main(F&& fn) const -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (is_main_thread()) return fn();
    // Only the posted closure owns the promise: when the loop drops the closure unrun, the future
    // reports a broken promise instead of waiting for ever.
    auto promise = std::make_shared<std::promise<R>>();
    std::future<R> future = promise->get_future();
    auto* target = &fn;
    bool posted = post_checked([promise = std::move(promise), target]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                (*target)();
                promise->set_value();
            } else {
                promise->set_value((*target)());
            }
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    if (!posted) return detail::loop_not_running<R>();
    try {
        return future.get();
    } catch (const std::future_error&) {
        return detail::loop_not_running<R>();
    }
}

}  // namespace korvane::fw
