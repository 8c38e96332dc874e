// The migration's own worker lane: the commands that take the run lock run here, one after the other
// in the order their calls arrived, on a worker of the application's runtime, so that the thread
// delivering IPC (the main thread) never waits for a chunk's flush, a manifest read whole or the run
// lock held by either. The commands stay synchronous for the page: their arguments are read and
// their caller's page is taken on the IPC thread, then the job is queued here and answers when done.
//
// One lane per DesktopMigrationState. A worker is started when a job arrives at an idle lane and
// drains it to the end; a second job never overtakes the first, so the run lock is taken in arrival
// order and the answers keep that order. When the runtime aborts the worker (shutdown, after a
// restart) the jobs still queued are dropped unanswered, as the page that sent them is gone.
//
// Thread: post() from any thread; jobs run on the lane's worker. The lane's lock is held only to
// queue or take a job, never while one runs.
#pragma once

#include <deque>
#include <functional>

#include "base/guarded.h"
#include "base/result.h"

namespace korvane::fw {
class App;
class TaskContext;
}  // namespace korvane::fw

namespace korvane::migration {

class WorkLane {
public:
    using Job = std::function<void()>;

    // Queues `job` behind every job queued before it. Fails with "MIGRATION_STATE_UNAVAILABLE" when
    // the lane's lock was left poisoned (nothing is queued then).
    Result<void> post(const fw::App& app, Job job);

private:
    struct Queue {
        std::deque<Job> jobs;
        bool draining = false;  // a worker runs or is about to run the queue
    };

    void drain(fw::TaskContext& task);

    Guarded<Queue> m_queue;
};

}  // namespace korvane::migration
