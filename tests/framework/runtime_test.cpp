// The runtime: tasks on workers, abort (callbacks, sleeps, page-facing sends), timers on the manual
// clock, and bounded channels that wake on abort and close.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/bounded_channel.h"
#include "framework/runtime.h"

namespace korvane::fw {
namespace {

constexpr auto kTimeout = std::chrono::seconds(30);

TEST(Runtime, AbortedTasksSendNothingAfterTheirAbort) {
    auto clock = std::make_shared<ManualClock>();
    Runtime runtime(clock);
    std::mutex mutex;
    std::vector<int> sent;  // stands for the page: what each task sent, in order
    std::vector<AbortHandle> handles;

    for (int i = 0; i < 100; ++i) {
        handles.push_back(runtime.spawn([&, i](TaskContext& task) {
            // Wait for a long time, as a task waiting on the network would.
            if (task.sleep_for(std::chrono::hours(1)) == SleepOutcome::Aborted) return;
            if (task.is_aborted()) return;
            std::lock_guard lock(mutex);
            sent.push_back(i);
        }));
    }
    ASSERT_TRUE(clock->wait_for_sleepers(100, kTimeout));
    EXPECT_LE(runtime.worker_count(), Runtime::kMaxWorkers);
    for (int i = 0; i < 100; i += 2)
        handles[i].abort();
    // The aborted half ends without the clock moving.
    ASSERT_TRUE(clock->wait_for_sleeper_count(50, kTimeout));
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(sent.empty());
    }
    clock->advance(std::chrono::hours(1));
    ASSERT_TRUE(runtime.wait_idle(kTimeout));
    std::lock_guard lock(mutex);
    ASSERT_EQ(sent.size(), 50u);
    for (int i : sent)
        EXPECT_EQ(i % 2, 1) << "task " << i << " was aborted but sent";
}

TEST(Runtime, AbortCallbacksRunOnceAndLateRegistrationsRunAtOnce) {
    AbortHandle handle;
    int first = 0, removed = 0;
    handle.on_abort([&] { ++first; });
    auto id = handle.on_abort([&] { ++removed; });
    handle.remove_callback(id);
    handle.abort();
    handle.abort();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(removed, 0);
    int late = 0;
    EXPECT_EQ(handle.on_abort([&] { ++late; }), 0u);
    EXPECT_EQ(late, 1);
}

TEST(Runtime, TimersFireOnTheClockUnlessAborted) {
    auto clock = std::make_shared<ManualClock>();
    Runtime runtime(clock);
    std::promise<void> fired;
    std::atomic<int> cancelled_fired{0};
    runtime.schedule(std::chrono::seconds(60), [&] { fired.set_value(); });
    AbortHandle cancelled = runtime.schedule(std::chrono::seconds(60), [&] { ++cancelled_fired; });
    ASSERT_TRUE(clock->wait_for_sleepers(2, kTimeout));
    cancelled.abort();
    clock->advance(std::chrono::seconds(59));
    auto future = fired.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(future.wait_for(kTimeout), std::future_status::ready);
    ASSERT_TRUE(runtime.wait_idle(kTimeout));
    EXPECT_EQ(cancelled_fired.load(), 0);
}

TEST(Runtime, RealClockSleepEndsEarlyOnAbort) {
    RealClock clock;
    AbortHandle abort;
    auto sleeper =
        std::async(std::launch::async, [&] { return clock.sleep_for(std::chrono::hours(1), &abort); });
    abort.abort();
    ASSERT_EQ(sleeper.wait_for(kTimeout), std::future_status::ready);
    EXPECT_EQ(sleeper.get(), SleepOutcome::Aborted);
    EXPECT_EQ(clock.sleep_for(std::chrono::milliseconds(0), nullptr), SleepOutcome::Elapsed);
}

TEST(Runtime, ManyShortTasksReuseWorkers) {
    Runtime runtime(make_real_clock(), 4);
    std::atomic<int> done{0};
    for (int i = 0; i < 200; ++i)
        runtime.spawn([&](TaskContext&) { ++done; });
    ASSERT_TRUE(runtime.wait_idle(kTimeout));
    EXPECT_EQ(done.load(), 200);
    EXPECT_LE(runtime.worker_count(), 4u);
}

// Runs `count` tasks that all wait until released, each on its own worker; answers once every one
// of them has started (so each holds a worker of its own), or false after a long wait.
bool hold_workers(Runtime& runtime, int count, std::shared_future<void> released) {
    auto started = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < count; ++i) {
        runtime.spawn([started, released](TaskContext&) {
            ++*started;
            released.wait();
        });
    }
    for (int waited = 0; started->load() < count && waited < 30000; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return started->load() == count;
}

TEST(Runtime, TheMostRecentlyIdleWorkerTakesTheNextJob) {
    Runtime runtime(make_real_clock(), 8);
    // Three workers, all busy at once, then all idle.
    std::promise<void> release;
    ASSERT_TRUE(hold_workers(runtime, 3, release.get_future().share()));
    release.set_value();
    ASSERT_TRUE(runtime.wait_idle(kTimeout));
    ASSERT_EQ(runtime.worker_count(), 3u);

    // Jobs one after another stay on one warm thread instead of going round all idle ones.
    std::vector<std::thread::id> ran_on;
    for (int i = 0; i < 6; ++i) {
        std::thread::id id;
        runtime.spawn([&id](TaskContext&) { id = std::this_thread::get_id(); });
        ASSERT_TRUE(runtime.wait_idle(kTimeout));
        ran_on.push_back(id);
    }
    EXPECT_EQ(std::count(ran_on.begin(), ran_on.end(), ran_on.front()), 6) << "jobs changed threads";
    EXPECT_EQ(runtime.worker_count(), 3u);
}

TEST(Runtime, ConcurrentJobsEachGetAWorkerAndShutdownWakesTheIdleOnes) {
    Runtime runtime(make_real_clock(), 8);
    // Five jobs at once run side by side, none waits behind another.
    std::promise<void> release;
    EXPECT_TRUE(hold_workers(runtime, 5, release.get_future().share()));
    release.set_value();
    ASSERT_TRUE(runtime.wait_idle(kTimeout));
    EXPECT_EQ(runtime.worker_count(), 5u);
    // Leaving the test, the destructor must wake and join the five idle workers.
}

// Stopping aborts the running task and waits for it, drops the queued one unrun (its closure goes on
// the stopping thread, like the application handle it may hold), and takes nothing more.
TEST(Runtime, StopEndsTheRunningTasksDropsTheQueuedOnesAndTakesNoMore) {
    auto clock = std::make_shared<ManualClock>();
    Runtime runtime(clock, 1);  // one worker: the second task queues behind the first
    std::atomic<bool> running_ended{false};
    runtime.spawn([&](TaskContext& task) {
        EXPECT_EQ(task.sleep_for(std::chrono::hours(1)), SleepOutcome::Aborted);
        running_ended = true;
    });
    ASSERT_TRUE(clock->wait_for_sleepers(1, kTimeout));
    struct Held {
        explicit Held(std::thread::id* where) : freed_on(where) {}
        ~Held() { *freed_on = std::this_thread::get_id(); }
        std::thread::id* freed_on;
    };
    std::thread::id freed_on;
    std::atomic<bool> queued_ran{false};
    runtime.spawn(
        [held = std::make_shared<Held>(&freed_on), &queued_ran](TaskContext&) { queued_ran = true; });

    EXPECT_TRUE(runtime.stop(kTimeout));
    EXPECT_TRUE(running_ended);
    EXPECT_FALSE(queued_ran);
    EXPECT_EQ(freed_on, std::this_thread::get_id());

    std::atomic<bool> late_ran{false};
    runtime.spawn([&](TaskContext&) { late_ran = true; });
    EXPECT_TRUE(runtime.wait_idle(std::chrono::milliseconds(0)));
    EXPECT_FALSE(late_ran);
}

TEST(BoundedChannel, ReceiversAndSendersWakeOnAbortAndClose) {
    BoundedChannel<int> channel(1);
    AbortHandle receiver_abort;
    auto receiver = std::async(std::launch::async, [&] { return channel.receive(&receiver_abort).status; });
    receiver_abort.abort();
    ASSERT_EQ(receiver.wait_for(kTimeout), std::future_status::ready);
    EXPECT_EQ(receiver.get(), ChannelStatus::Aborted);

    ASSERT_EQ(channel.send(1), ChannelStatus::Ok);
    EXPECT_EQ(channel.try_send(2), ChannelStatus::Full);
    AbortHandle sender_abort;
    auto sender = std::async(std::launch::async, [&] { return channel.send(3, &sender_abort); });
    sender_abort.abort();
    ASSERT_EQ(sender.wait_for(kTimeout), std::future_status::ready);
    EXPECT_EQ(sender.get(), ChannelStatus::Aborted);

    auto blocked = std::async(std::launch::async, [&] { return channel.send(4); });
    auto first = channel.receive();
    ASSERT_EQ(first.status, ChannelStatus::Ok);
    EXPECT_EQ(*first.value, 1);
    ASSERT_EQ(blocked.wait_for(kTimeout), std::future_status::ready);
    EXPECT_EQ(blocked.get(), ChannelStatus::Ok);

    // Closing: items already queued are still received, then Closed; waiting receivers wake.
    channel.close();
    EXPECT_EQ(channel.send(5), ChannelStatus::Closed);
    auto queued = channel.receive();
    ASSERT_EQ(queued.status, ChannelStatus::Ok);
    EXPECT_EQ(*queued.value, 4);
    EXPECT_EQ(channel.receive().status, ChannelStatus::Closed);

    BoundedChannel<int> idle(2);
    auto waiting = std::async(std::launch::async, [&] { return idle.receive().status; });
    idle.close();
    ASSERT_EQ(waiting.wait_for(kTimeout), std::future_status::ready);
    EXPECT_EQ(waiting.get(), ChannelStatus::Closed);
}

TEST(BoundedChannel, AlreadyAbortedHandleFailsAtOnce) {
    BoundedChannel<std::string> channel(4);
    AbortHandle abort;
    abort.abort();
    EXPECT_EQ(channel.receive(&abort).status, ChannelStatus::Aborted);
    EXPECT_EQ(channel.send("x", &abort), ChannelStatus::Aborted);
}

}  // namespace
}  // namespace korvane::fw
