#include "migration/work_lane.h"

#include <optional>
#include <utility>

#include "desktop/missing_state.h"
#include "framework/app.h"
#include "framework/runtime.h"

namespace korvane::migration {

Result<void> WorkLane::post(const fw::App& app, Job job) {
    const bool start = TRY(m_queue.with_lock_or(desktop::kMigrationStateUnavailable, [&](Queue& queue) {
        queue.jobs.push_back(std::move(job));
        if (queue.draining) return false;
        queue.draining = true;
        return true;
    }));
    if (start) {
        // The closure holds the application, so the lane (inside one of its states) outlives the
        // worker; shutdown aborts the worker before it drops the states.
        app.runtime().spawn([this, app](fw::TaskContext& task) { drain(task); });
    }
    return {};
}

void WorkLane::drain(fw::TaskContext& task) {
    while (!task.is_aborted()) {
        Result<std::optional<Job>> next =
            m_queue.with_lock_or(desktop::kMigrationStateUnavailable, [](Queue& queue) -> std::optional<Job> {
                if (queue.jobs.empty()) {
                    queue.draining = false;
                    return std::nullopt;
                }
                Job job = std::move(queue.jobs.front());
                queue.jobs.pop_front();
                return job;
            });
        if (!next || !*next) return;
        (**next)();
    }
}

}  // namespace korvane::migration
