// Runtime: the shared asynchronous runtime of the program. Every spawned task runs on a worker thread
// of its own, because tasks block on network and file I/O; idle workers are reused, the most recently
// idle one first. The number of
// workers is bounded by kMaxWorkers (256, well above what the program's limits allow in flight: 64
// bridge requests, 8 sync streams, 4 uploads, 4 downloads, 4 local exports and a few short tasks);
// beyond it, tasks wait in FIFO order for a free worker.
// Any thread may spawn. Lifetime: owned by the App, which stops it (stop()) when its loop has ended,
// so that no task outlives the run; the destructor aborts every task still queued or running and
// joins the workers. A task must return soon after its handle is aborted. A task whose closure holds
// the last reference to the App may end the runtime from its own worker; that worker is then
// detached and finishes on its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "framework/abort.h"
#include "framework/clock.h"

namespace korvane::fw {

// What a running task sees: its abort handle and the runtime's clock.
class TaskContext {
public:
    TaskContext(AbortHandle abort, std::shared_ptr<Clock> clock)
        : m_abort(std::move(abort)), m_clock(std::move(clock)) {}
    const AbortHandle& abort_handle() const { return m_abort; }
    bool is_aborted() const { return m_abort.is_aborted(); }
    // Sleeps on the runtime's clock; returns early with Aborted when the task is aborted.
    SleepOutcome sleep_for(Duration duration) { return m_clock->sleep_for(duration, &m_abort); }
    SleepOutcome sleep_until(MonoTime deadline) { return m_clock->sleep_until(deadline, &m_abort); }
    Clock& clock() { return *m_clock; }

private:
    AbortHandle m_abort;
    std::shared_ptr<Clock> m_clock;
};

using Task = std::function<void(TaskContext&)>;

class Runtime {
public:
    static constexpr std::size_t kMaxWorkers = 256;

    explicit Runtime(std::shared_ptr<Clock> clock, std::size_t max_workers = kMaxWorkers);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Runs `task` on a worker. The returned handle aborts it; dropping the handle does not.
    AbortHandle spawn(Task task);
    // Runs `task` under an existing abort handle (for callers that register the handle before the
    // task may start, so that a cancel arriving first is not lost).
    void spawn_with(AbortHandle abort, Task task);
    // Runs `fn` on a worker once `delay` has passed on the clock, unless the handle is aborted first.
    AbortHandle schedule(Duration delay, std::function<void()> fn);

    Clock& clock() { return *m_clock; }
    std::size_t worker_count() const;
    // Waits (real time) until no task is queued or running. For tests and orderly shutdown.
    bool wait_idle(std::chrono::milliseconds timeout) const;
    // Aborts every task queued or running (shutdown).
    void abort_all();
    // Ends the runtime's work for good: from now on a spawned task is dropped at once, the tasks
    // still queued are dropped (their closures destroyed on the calling thread), and the running ones
    // are aborted and waited for, up to `timeout` (real time). Answers whether none runs any more.
    bool stop(std::chrono::milliseconds timeout);

    struct Shared;

private:
    std::shared_ptr<Clock> m_clock;
    std::shared_ptr<Shared> m_shared;
};

}  // namespace korvane::fw
