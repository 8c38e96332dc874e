/*
 * Implements the system clock and the manually advanced one, with sleeps that end at a deadline or
 * on abort. Both sleep_until versions tie an abort callback to the condition variable they wait on
 * and re-check a predicate, so a stray wake-up never ends a sleep. ManualClock guards its times
 * and sleeper count with one mutex.
 */
#include "framework/clock.h"

#include <thread>

namespace korvane::fw {

namespace {

// Wakes one waiting thread's condition variable when its abort handle fires. The callback takes the
// waiter's mutex, so the notification cannot fall between the waiter's check and its sleep.
class AbortWaker {
public:
    AbortWaker(const AbortHandle* abort, std::mutex& mutex, std::condition_variable& cv) : m_abort(abort) {
        if (!abort) return;
        m_id = abort->on_abort([&mutex, &cv] {
            std::lock_guard lock(mutex);
            cv.notify_all();
        });
    }
    ~AbortWaker() {
        if (m_abort) m_abort->remove_callback(m_id);
    }

private:
    const AbortHandle* m_abort;
    AbortHandle::CallbackId m_id = 0;
};

}  // namespace

MonoTime RealClock::now() const {
    return MonoClock::now();
}

WallTime RealClock::wall_now() const {
    return std::chrono::system_clock::now();
}

SleepOutcome RealClock::sleep_until(MonoTime deadline, const AbortHandle* abort) {
    std::mutex mutex;
    std::condition_variable cv;
    // Registered before the lock is taken, because an already aborted handle runs the callback at
    // once and the callback locks this mutex. On return the lock goes first, then the callback,
    // and last the mutex and condition variable it refers to.
    AbortWaker waker(abort, mutex, cv);
    std::unique_lock lock(mutex);
    bool aborted = cv.wait_until(lock, deadline, [&] { return abort && abort->is_aborted(); });
    return aborted ? SleepOutcome::Aborted : SleepOutcome::Elapsed;
}

ManualClock::ManualClock(WallTime wall_start)
    : m_now(MonoTime(std::chrono::hours(1000))), m_wall(wall_start) {}

MonoTime ManualClock::now() const {
    std::lock_guard lock(m_mutex);
    return m_now;
}

WallTime ManualClock::wall_now() const {
    std::lock_guard lock(m_mutex);
    return m_wall;
}

SleepOutcome ManualClock::sleep_until(MonoTime deadline, const AbortHandle* abort) {
    AbortWaker waker(abort, m_mutex, m_changed);
    std::unique_lock lock(m_mutex);
    ++m_sleepers;
    // The mutex stays held until the wait below releases it, so a thread that sees the raised
    // count knows this one is really blocked.
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return (abort && abort->is_aborted()) || m_now >= deadline; });
    --m_sleepers;
    m_changed.notify_all();
    return (abort && abort->is_aborted()) ? SleepOutcome::Aborted : SleepOutcome::Elapsed;
}

void ManualClock::advance(Duration step) {
    std::lock_guard lock(m_mutex);
    m_now += step;
    // The wall clock may tick more coarsely than nanoseconds: with microsecond ticks, a step of
    // 1500 ns moves it by 1 µs.
    m_wall += std::chrono::duration_cast<WallTime::duration>(step);
    m_changed.notify_all();
}

void ManualClock::set_wall(WallTime wall) {
    std::lock_guard lock(m_mutex);
    // Sleepers are not notified, since their deadlines depend on m_now alone.
    m_wall = wall;
}

int ManualClock::sleepers() const {
    std::lock_guard lock(m_mutex);
    return m_sleepers;
}

bool ManualClock::wait_for_sleepers(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_sleepers >= count; });
}

bool ManualClock::wait_for_sleeper_count(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_sleepers == count; });
}

std::shared_ptr<Clock> make_real_clock() {
    return std::make_shared<RealClock>();
}

}  // namespace korvane::fw
