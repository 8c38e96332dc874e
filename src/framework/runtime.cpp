#include "framework/runtime.h"

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace korvane::fw {

// Workers hold the shared part, so a worker that outlives the Runtime (see the header) stays valid.
struct Runtime::Shared {
    struct Job {
        AbortHandle abort;
        Task task;
    };

    std::shared_ptr<Clock> clock;
    std::size_t max_workers = 0;
    mutable std::mutex mutex;
    std::condition_variable work_ready;
    mutable std::condition_variable idle;
    std::deque<Job> queue;
    std::list<AbortHandle> running;
    std::vector<std::thread> workers;
    std::size_t idle_workers = 0;
    std::size_t active = 0;  // queued + running
    bool stopping = false;

    static void worker_loop(std::shared_ptr<Shared> self);
};

void Runtime::Shared::worker_loop(std::shared_ptr<Shared> self) {
    std::unique_lock lock(self->mutex);
    while (true) {
        ++self->idle_workers;
        self->work_ready.wait(lock, [&] { return self->stopping || !self->queue.empty(); });
        --self->idle_workers;
        if (self->queue.empty()) return;  // stopping
        Job job = std::move(self->queue.front());
        self->queue.pop_front();
        auto running = self->running.insert(self->running.end(), job.abort);
        lock.unlock();
        {
            TaskContext context(job.abort, self->clock);
            // A task must not take the runtime down with an exception; it answers its own errors.
            try {
                job.task(context);
            } catch (...) {
            }
            job.task = nullptr;  // release captures (maybe the last App reference) before re-locking
        }
        lock.lock();
        self->running.erase(running);
        if (--self->active == 0) self->idle.notify_all();
    }
}

Runtime::Runtime(std::shared_ptr<Clock> clock, std::size_t max_workers)
    : m_clock(std::move(clock)), m_shared(std::make_shared<Shared>()) {
    m_shared->clock = m_clock;
    m_shared->max_workers = max_workers == 0 ? 1 : max_workers;
}

Runtime::~Runtime() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->stopping = true;
        workers.swap(m_shared->workers);
    }
    abort_all();
    m_shared->work_ready.notify_all();
    for (auto& worker : workers) {
        if (worker.get_id() == std::this_thread::get_id()) {
            worker.detach();
        } else {
            worker.join();
        }
    }
}

AbortHandle Runtime::spawn(Task task) {
    AbortHandle abort;
    spawn_with(abort, std::move(task));
    return abort;
}

void Runtime::spawn_with(AbortHandle abort, Task task) {
    std::lock_guard lock(m_shared->mutex);
    if (m_shared->stopping) return;
    m_shared->queue.push_back({std::move(abort), std::move(task)});
    ++m_shared->active;
    // A new worker whenever no idle one will pick this job up, up to the bound.
    std::size_t waiting = m_shared->queue.size();
    if (m_shared->idle_workers < waiting && m_shared->workers.size() < m_shared->max_workers) {
        m_shared->workers.emplace_back(&Shared::worker_loop, m_shared);
    }
    m_shared->work_ready.notify_one();
}

AbortHandle Runtime::schedule(Duration delay, std::function<void()> fn) {
    return spawn([delay, fn = std::move(fn)](TaskContext& context) {
        if (context.sleep_for(delay) == SleepOutcome::Elapsed && !context.is_aborted()) fn();
    });
}

std::size_t Runtime::active_tasks() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->active;
}

std::size_t Runtime::worker_count() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->workers.size();
}

bool Runtime::wait_idle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_shared->mutex);
    return m_shared->idle.wait_for(lock, timeout, [&] { return m_shared->active == 0; });
}

void Runtime::abort_all() {
    std::vector<AbortHandle> handles;
    {
        std::lock_guard lock(m_shared->mutex);
        for (auto& job : m_shared->queue)
            handles.push_back(job.abort);
        handles.insert(handles.end(), m_shared->running.begin(), m_shared->running.end());
    }
    for (auto& handle : handles)
        handle.abort();
}

}  // namespace korvane::fw
