#include "framework/runtime.h"

#include <algorithm>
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

    // An idle worker's place on the idle stack; lives on that worker's own stack while it waits.
    struct Waiter {
        std::condition_variable wake;
        bool woken = false;
    };

    std::shared_ptr<Clock> clock;
    std::size_t max_workers = 0;
    mutable std::mutex mutex;
    mutable std::condition_variable idle;
    std::deque<Job> queue;
    std::list<AbortHandle> running;
    std::vector<std::thread> workers;
    // Idle workers, the most recently idle last. A new job wakes that one: a thread that has just
    // run a task still has its caches, its allocator arena and its TLS library state warm, while
    // handing jobs round all idle threads in turn makes every job start cold (a small HTTPS request
    // took about half as long again that way).
    std::vector<Waiter*> idle_stack;
    std::size_t active = 0;  // queued + running
    bool stopping = false;

    static void worker_loop(std::shared_ptr<Shared> self);
};

void Runtime::Shared::worker_loop(std::shared_ptr<Shared> self) {
    std::unique_lock lock(self->mutex);
    while (true) {
        if (self->queue.empty() && !self->stopping) {
            Waiter waiter;
            self->idle_stack.push_back(&waiter);
            waiter.wake.wait(lock, [&] { return waiter.woken || self->stopping; });
            // A spawn takes its waiter off the stack; a shutdown leaves it there.
            if (!waiter.woken) std::erase(self->idle_stack, &waiter);
        }
        // Another worker may have taken the job first; then wait again.
        if (self->queue.empty()) {
            if (self->stopping) return;
            continue;
        }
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
        for (Shared::Waiter* waiter : m_shared->idle_stack)
            waiter->wake.notify_one();
    }
    abort_all();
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
    // Each job wakes an idle worker of its own, or a new one up to the bound; beyond it, the job
    // waits for the next worker that finishes.
    if (!m_shared->idle_stack.empty()) {
        Shared::Waiter* waiter = m_shared->idle_stack.back();
        m_shared->idle_stack.pop_back();
        waiter->woken = true;
        waiter->wake.notify_one();
    } else if (m_shared->workers.size() < m_shared->max_workers) {
        m_shared->workers.emplace_back(&Shared::worker_loop, m_shared);
    }
}

AbortHandle Runtime::schedule(Duration delay, std::function<void()> fn) {
    return spawn([delay, fn = std::move(fn)](TaskContext& context) {
        if (context.sleep_for(delay) == SleepOutcome::Elapsed && !context.is_aborted()) fn();
    });
}

std::size_t Runtime::worker_count() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->workers.size();
}

bool Runtime::wait_idle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_shared->mutex);
    return m_shared->idle.wait_for(lock, timeout, [&] { return m_shared->active == 0; });
}

bool Runtime::stop(std::chrono::milliseconds timeout) {
    std::deque<Shared::Job> dropped;
    {
        std::lock_guard lock(m_shared->mutex);
        // Idle workers end; the busy ones end after their task.
        m_shared->stopping = true;
        for (Shared::Waiter* waiter : m_shared->idle_stack)
            waiter->wake.notify_one();
        dropped.swap(m_shared->queue);
        m_shared->active -= dropped.size();
        if (m_shared->active == 0) m_shared->idle.notify_all();
    }
    for (Shared::Job& job : dropped)
        job.abort.abort();
    dropped.clear();
    abort_all();
    return wait_idle(timeout);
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
