#include "framework/abort.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace korvane::fw {

struct AbortHandle::State {
    std::mutex mutex;
    std::condition_variable callback_done;
    bool aborted = false;
    CallbackId next_id = 1;
    std::vector<std::pair<CallbackId, std::function<void()>>> callbacks;
    // The callback that abort() runs right now (0: none), so remove_callback can wait for it.
    CallbackId running = 0;
    std::thread::id running_on;
};

AbortHandle::AbortHandle() : m_state(std::make_shared<State>()) {}

void AbortHandle::abort() const {
    std::unique_lock lock(m_state->mutex);
    if (m_state->aborted) return;
    m_state->aborted = true;
    // Callbacks run outside the lock (they may take other locks or touch this handle); each is taken
    // out of the list before it runs so that remove_callback knows whether it still has to wait.
    while (!m_state->callbacks.empty()) {
        auto [id, callback] = std::move(m_state->callbacks.front());
        m_state->callbacks.erase(m_state->callbacks.begin());
        m_state->running = id;
        m_state->running_on = std::this_thread::get_id();
        lock.unlock();
        callback();
        lock.lock();
        m_state->running = 0;
        m_state->callback_done.notify_all();
    }
}

bool AbortHandle::is_aborted() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->aborted;
}

AbortHandle::CallbackId AbortHandle::on_abort(std::function<void()> callback) const {
    {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->aborted) {
            CallbackId id = m_state->next_id++;
            m_state->callbacks.emplace_back(id, std::move(callback));
            return id;
        }
    }
    callback();
    return 0;
}

void AbortHandle::remove_callback(CallbackId id) const {
    if (id == 0) return;
    std::unique_lock lock(m_state->mutex);
    for (auto it = m_state->callbacks.begin(); it != m_state->callbacks.end(); ++it) {
        if (it->first == id) {
            m_state->callbacks.erase(it);
            return;
        }
    }
    // A callback that removes itself while running must not wait for itself.
    if (m_state->running_on == std::this_thread::get_id()) return;
    m_state->callback_done.wait(lock, [&] { return m_state->running != id; });
}

AbortCallbackGuard::AbortCallbackGuard(const AbortHandle& handle, std::function<void()> callback)
    : m_handle(handle), m_id(handle.on_abort(std::move(callback))) {}

AbortCallbackGuard::~AbortCallbackGuard() {
    m_handle.remove_callback(m_id);
}

}  // namespace korvane::fw
