// Clock: the injectable source of monotonic and wall-clock time, and of every wait on time. The
// product uses RealClock; tests inject a ManualClock and advance it, so the 300 ms / 20 s / 60 s /
// 300 s / 600 s rules are exercised without sleeping. Any thread. The App owns one Clock
// (App::clock()); managed states reach it through the App they are given.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "framework/abort.h"

namespace korvane::fw {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

enum class SleepOutcome { Elapsed, Aborted };

class Clock {
public:
    virtual ~Clock() = default;
    virtual MonoTime now() const = 0;
    // UTC, with sub-second precision.
    virtual WallTime wall_now() const = 0;
    // Blocks the calling thread until now() >= deadline or `abort` is aborted, whichever comes first.
    // Never call on the main thread. `abort` may be null (no early wake-up).
    virtual SleepOutcome sleep_until(MonoTime deadline, const AbortHandle* abort) = 0;

    SleepOutcome sleep_for(Duration duration, const AbortHandle* abort) {
        return sleep_until(now() + duration, abort);
    }
};

// The system's steady and wall clocks.
class RealClock final : public Clock {
public:
    MonoTime now() const override;
    WallTime wall_now() const override;
    SleepOutcome sleep_until(MonoTime deadline, const AbortHandle* abort) override;
};

// A clock that moves only when a test advances it. It starts at an arbitrary fixed monotonic instant
// and at the given wall time. Sleepers wake when advance() reaches their deadline.
class ManualClock final : public Clock {
public:
    explicit ManualClock(WallTime wall_start = WallTime(std::chrono::seconds(1'700'000'000)));

    MonoTime now() const override;
    WallTime wall_now() const override;
    SleepOutcome sleep_until(MonoTime deadline, const AbortHandle* abort) override;

    // Moves both clocks forward by `step` and wakes the sleepers whose deadline has come.
    void advance(Duration step);
    // Sets the wall clock alone (the monotonic clock never goes back).
    void set_wall(WallTime wall);
    // Number of threads blocked in sleep_until right now; lets a test wait until a task sleeps.
    int sleepers() const;
    // Waits (real time, up to `timeout`) until at least `count` threads sleep on this clock.
    bool wait_for_sleepers(int count, std::chrono::milliseconds timeout) const;
    // Waits (real time, up to `timeout`) until exactly `count` threads sleep on this clock.
    bool wait_for_sleeper_count(int count, std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    MonoTime m_now;
    WallTime m_wall;
    int m_sleepers = 0;
};

std::shared_ptr<Clock> make_real_clock();

}  // namespace korvane::fw
