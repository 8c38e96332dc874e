// BoundedChannel<T>: a FIFO queue of at most `capacity` items between threads of the runtime. send()
// waits while the queue is full, receive() while it is empty; both wake when the channel is closed or
// when the AbortHandle given to the call is aborted. Any thread; never wait on the main thread.
// Lifetime: shared by its users (hold it in a shared_ptr when several threads keep it).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "framework/abort.h"

namespace korvane::fw {

enum class ChannelStatus { Ok, Closed, Aborted, Full, Empty };

template <typename T>
struct Received {
    ChannelStatus status = ChannelStatus::Closed;
    std::optional<T> value;  // set when status == Ok
};

template <typename T>
class BoundedChannel {
public:
    explicit BoundedChannel(std::size_t capacity) : m_capacity(capacity == 0 ? 1 : capacity) {}
    BoundedChannel(const BoundedChannel&) = delete;
    BoundedChannel& operator=(const BoundedChannel&) = delete;

    // Waits for room. Closed: the item is dropped. Aborted: `abort` fired before there was room.
    ChannelStatus send(T value, const AbortHandle* abort = nullptr) {
        WakeOnAbort wake(this, abort);  // before the lock: see WakeOnAbort
        std::unique_lock lock(m_mutex);
        m_not_full.wait(
            lock, [&] { return m_closed || (abort && abort->is_aborted()) || m_items.size() < m_capacity; });
        if (m_closed) return ChannelStatus::Closed;
        if (abort && abort->is_aborted()) return ChannelStatus::Aborted;
        m_items.push_back(std::move(value));
        m_not_empty.notify_one();
        return ChannelStatus::Ok;
    }

    // Never waits: Full when there is no room.
    ChannelStatus try_send(T value) {
        std::lock_guard lock(m_mutex);
        if (m_closed) return ChannelStatus::Closed;
        if (m_items.size() >= m_capacity) return ChannelStatus::Full;
        m_items.push_back(std::move(value));
        m_not_empty.notify_one();
        return ChannelStatus::Ok;
    }

    // Waits for an item. Items sent before close() are still received; then Closed.
    Received<T> receive(const AbortHandle* abort = nullptr) {
        WakeOnAbort wake(this, abort);  // before the lock: see WakeOnAbort
        std::unique_lock lock(m_mutex);
        m_not_empty.wait(lock,
                         [&] { return m_closed || (abort && abort->is_aborted()) || !m_items.empty(); });
        if (abort && abort->is_aborted()) return {ChannelStatus::Aborted, std::nullopt};
        return take_locked();
    }

    // Never waits: Empty when there is nothing.
    Received<T> try_receive() {
        std::lock_guard lock(m_mutex);
        if (m_items.empty() && !m_closed) return {ChannelStatus::Empty, std::nullopt};
        return take_locked();
    }

    // Wakes every waiter; later sends fail with Closed.
    void close() {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_not_empty.notify_all();
        m_not_full.notify_all();
    }

    bool is_closed() const {
        std::lock_guard lock(m_mutex);
        return m_closed;
    }
    std::size_t size() const {
        std::lock_guard lock(m_mutex);
        return m_items.size();
    }

private:
    Received<T> take_locked() {
        if (m_items.empty()) return {ChannelStatus::Closed, std::nullopt};
        Received<T> out{ChannelStatus::Ok, std::move(m_items.front())};
        m_items.pop_front();
        m_not_full.notify_one();
        return out;
    }

    // While a call waits, an abort of its handle must wake it. The callback takes the channel's mutex
    // to notify, so it cannot slip between a waiter's check of the flag and its sleep. It is registered
    // before and removed after the caller holds the mutex, since registering on an aborted handle runs
    // it at once and removal waits for a running callback.
    class WakeOnAbort {
    public:
        WakeOnAbort(BoundedChannel* channel, const AbortHandle* abort) : m_abort(abort) {
            if (!abort) return;
            m_id = abort->on_abort([channel] {
                std::lock_guard lock(channel->m_mutex);
                channel->m_not_empty.notify_all();
                channel->m_not_full.notify_all();
            });
        }
        ~WakeOnAbort() {
            if (m_abort && m_id != 0) m_abort->remove_callback(m_id);
        }

    private:
        const AbortHandle* m_abort;
        AbortHandle::CallbackId m_id = 0;
    };

    const std::size_t m_capacity;
    mutable std::mutex m_mutex;
    std::condition_variable m_not_empty;
    std::condition_variable m_not_full;
    std::deque<T> m_items;
    bool m_closed = false;
};

}  // namespace korvane::fw
