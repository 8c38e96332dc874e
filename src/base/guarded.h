// Guarded<T>: data behind its own mutex, reachable only through with_lock, and poisoned for good when
// a holder fails while holding it (an exception escapes the closure). Any thread; the object must
// outlive every call.
//
// Thread rule: inside the closure only read and change the data. Copy out what you need, let the
// lock go, then act: never emit an event, post to the main thread, evaluate script, wait for another
// thread or call back into unknown code while holding, because code on the main thread may want the
// same lock.
//
// A poisoned lock never runs a closure again; every later with_lock answers LockPoisoned, which the
// caller turns into its area's unavailable-state text ("DESKTOP_STATE_UNAVAILABLE", ...):
//
//     TRY(m_state.with_lock_or("DESKTOP_STATE_UNAVAILABLE", [&](Data& d) { d.count += 1; }));
//
// A lock without data (a pure mutual-exclusion lock) is Guarded<std::monostate>.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/result.h"

namespace korvane {

// The error of a with_lock on a poisoned lock.
struct LockPoisoned {};

template <typename T = std::monostate>
class Guarded {
public:
    template <typename... Args>
    explicit Guarded(Args&&... args) : m_data(std::forward<Args>(args)...) {}

    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Runs fn(T&) under the lock and returns its value (a reference result is copied out). When fn
    // throws, the lock is poisoned and the exception goes on to the caller.
    template <typename Fn>
    auto with_lock(Fn&& fn) -> Expected<std::decay_t<std::invoke_result_t<Fn, T&>>, LockPoisoned> {
        return run(m_data, std::forward<Fn>(fn));
    }
    template <typename Fn>
    auto with_lock(Fn&& fn) const
        -> Expected<std::decay_t<std::invoke_result_t<Fn, const T&>>, LockPoisoned> {
        return run(m_data, std::forward<Fn>(fn));
    }

    // As with_lock, but a poisoned lock answers Err(unavailable_text). A closure that itself answers a
    // Result<X> gives Result<X> (not a Result of a Result).
    template <typename Fn>
    auto with_lock_or(std::string unavailable_text, Fn&& fn) {
        return flatten(with_lock(std::forward<Fn>(fn)), std::move(unavailable_text));
    }
    template <typename Fn>
    auto with_lock_or(std::string unavailable_text, Fn&& fn) const {
        return flatten(with_lock(std::forward<Fn>(fn)), std::move(unavailable_text));
    }

    bool is_poisoned() const { return m_poisoned.load(std::memory_order_acquire); }

private:
    template <typename Data, typename Fn>
    auto run(Data& data, Fn&& fn) const
        -> Expected<std::decay_t<std::invoke_result_t<Fn, Data&>>, LockPoisoned> {
        using R = std::decay_t<std::invoke_result_t<Fn, Data&>>;
        std::lock_guard lock(m_mutex);
        if (m_poisoned.load(std::memory_order_relaxed)) return Err(LockPoisoned{});
        try {
            if constexpr (std::is_void_v<R>) {
                std::invoke(std::forward<Fn>(fn), data);
                return {};
            } else {
                return R(std::invoke(std::forward<Fn>(fn), data));
            }
        } catch (...) {
            // The data may be half changed; nobody may see it again.
            m_poisoned.store(true, std::memory_order_release);
            throw;
        }
    }

    template <typename R>
    static auto flatten(Expected<R, LockPoisoned> outcome, std::string unavailable_text) {
        if constexpr (IsResult<R>::value) {
            if (!outcome.has_value()) return R(Err(std::move(unavailable_text)));
            return std::move(outcome).value();
        } else if constexpr (std::is_void_v<R>) {
            if (!outcome.has_value()) return Result<void>(Err(std::move(unavailable_text)));
            return Result<void>();
        } else {
            if (!outcome.has_value()) return Result<R>(Err(std::move(unavailable_text)));
            return Result<R>(std::move(outcome).value());
        }
    }

    mutable std::mutex m_mutex;
    mutable std::atomic<bool> m_poisoned{false};
    T m_data;
};

}  // namespace korvane
