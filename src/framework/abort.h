// AbortHandle: the cancellation token of one task. Copies share one state. Any thread.
// abort() marks the handle, runs the registered callbacks once (on the aborting thread, outside every
// lock) and wakes everything that waits on the handle (sleeps, channels, waits). A callback registered
// after the abort runs at once on the registering thread. Lifetime: the state lives as long as a copy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace korvane::fw {

class AbortHandle {
public:
    using CallbackId = uint64_t;

    AbortHandle();

    // Marks the handle aborted; idempotent. Callbacks run once, in registration order.
    void abort() const;
    bool is_aborted() const;

    // Registers a callback run at abort (for example to stop a network transfer). Returns an id for
    // remove_callback; when already aborted the callback runs now and the id is 0.
    CallbackId on_abort(std::function<void()> callback) const;
    // Removes a callback that has not run. Waits while that callback is running on another thread, so
    // after this returns the callback is neither running nor will run.
    void remove_callback(CallbackId id) const;

    friend bool operator==(const AbortHandle& a, const AbortHandle& b) { return a.m_state == b.m_state; }

    struct State;

private:
    std::shared_ptr<State> m_state;
};

// Registers a callback for the lifetime of this object (RAII); a default AbortHandle-less guard is inert.
class AbortCallbackGuard {
public:
    AbortCallbackGuard(const AbortHandle& handle, std::function<void()> callback);
    ~AbortCallbackGuard();
    AbortCallbackGuard(const AbortCallbackGuard&) = delete;
    AbortCallbackGuard& operator=(const AbortCallbackGuard&) = delete;

private:
    AbortHandle m_handle;
    AbortHandle::CallbackId m_id;
};

// A stop token that is triggered when `handle` is aborted, for blocking calls that take a token (the
// HTTP client's transfers). Without a handle the token is never triggered. Lives at a fixed address.
class AbortStopSource {
public:
    explicit AbortStopSource(const AbortHandle* handle) {
        if (handle) m_guard.emplace(*handle, [this] { m_stop.request_stop(); });
    }
    AbortStopSource(const AbortStopSource&) = delete;
    AbortStopSource& operator=(const AbortStopSource&) = delete;

    std::stop_token token() const { return m_stop.get_token(); }

private:
    std::stop_source m_stop;
    std::optional<AbortCallbackGuard> m_guard;
};

}  // namespace korvane::fw
