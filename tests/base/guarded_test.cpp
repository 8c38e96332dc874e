/*
 * Exercises a value reached through closures that run under its lock. A closure's result comes
 * back wrapped in an outcome to be tested first. A closure that throws poisons the lock, and later
 * calls are then answered with an error without running theirs; with_lock_or lets the caller
 * choose that error's text.
 */
#include "base/guarded.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvane {
namespace {

struct Counter {
    int value = 0;
};

TEST(Guarded, RunsClosuresUnderTheLockAndCopiesResultsOut) {
    Guarded<Counter> guarded;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // The increment is on a plain int, so without the lock some of the 8 times 1000
            // additions could be lost and the sum fall short of 8000.
            for (int i = 0; i < 1000; ++i)
                ASSERT_TRUE(guarded.with_lock([](Counter& c) { ++c.value; }));
        });
    for (auto& thread : threads)
        thread.join();
    // The closure returns a reference, yet the outcome holds a copy, which stays valid after the
    // lock is released.
    auto value = guarded.with_lock([](const Counter& c) -> const int& { return c.value; });
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, 8000);
    EXPECT_FALSE(guarded.is_poisoned());
}

TEST(Guarded, HolderThatThrowsPoisonsTheLockForEveryLaterUser) {
    Guarded<Counter> guarded;
    EXPECT_THROW(guarded.with_lock([](Counter& c) {
        c.value = 99;  // half-done change that nobody may see
        throw std::runtime_error("failed while holding");
    }),
                 std::runtime_error);
    EXPECT_TRUE(guarded.is_poisoned());

    // Users on other threads get the error, never run their closure and never crash or hang.
    std::vector<std::thread> threads;
    std::atomic<int> refused{0};
    std::atomic<int> ran{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            auto outcome = guarded.with_lock([&](Counter& c) {
                ++ran;
                return c.value;
            });
            if (!outcome) ++refused;
            auto text = guarded.with_lock_or("DESKTOP_STATE_UNAVAILABLE", [&](Counter&) { ++ran; });
            if (!text && text.error() == "DESKTOP_STATE_UNAVAILABLE") ++refused;
        });
    for (auto& thread : threads)
        thread.join();
    // Four threads with two refused calls each.
    EXPECT_EQ(refused.load(), 8);
    EXPECT_EQ(ran.load(), 0);
}

TEST(Guarded, WithLockOrFlattensClosuresThatAnswerResults) {
    Guarded<int> guarded(5);
    Result<int> ok = guarded.with_lock_or("STATE_UNAVAILABLE", [](int& v) -> Result<int> { return v * 2; });
    Result<int> refused =
        guarded.with_lock_or("STATE_UNAVAILABLE", [](int&) -> Result<int> { return Err("NO"); });
    Result<void> done = guarded.with_lock_or("STATE_UNAVAILABLE", [](int& v) { v = 6; });
    EXPECT_EQ(*ok, 10);
    EXPECT_EQ(refused.error(), "NO");
    EXPECT_TRUE(done);

    // An exception that is not a std::exception poisons the lock as well.
    EXPECT_THROW(guarded.with_lock([](int&) { throw 1; }), int);
    Result<int> poisoned = guarded.with_lock_or("STATE_UNAVAILABLE", [](int& v) -> Result<int> { return v; });
    EXPECT_EQ(poisoned.error(), "STATE_UNAVAILABLE");
}

}  // namespace
}  // namespace korvane
