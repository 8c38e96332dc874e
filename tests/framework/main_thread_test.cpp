// Marshalling to the main thread: invoke_on_main waits for the loop, runs inline on the loop, and
// reports a stopped loop instead of hanging; run_or_post runs inline on the loop, queues from
// elsewhere and reports a task it could not hand over; assert_main_thread stops a debug build that
// is off the main thread.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

namespace korvane::fw {
namespace {

using testing::start_with_main;

TEST(MainThread, InvokeFromAnotherThreadRunsOnTheLoopAndWaits) {
    auto harness = start_with_main(Builder());
    ASSERT_TRUE(harness);
    App app = harness->app();
    EXPECT_FALSE(app.is_main_thread());

    std::thread::id ran_on;
    int result = app.invoke_on_main([&] {
        ran_on = std::this_thread::get_id();
        return 42;
    });
    EXPECT_EQ(result, 42);
    EXPECT_NE(ran_on, std::this_thread::get_id());
    EXPECT_TRUE(harness->backend().on_loop_thread() == false);

    // The loop thread is the main thread: a nested call there runs inline (no deadlock) and in order.
    std::vector<int> order;
    app.invoke_on_main([&] {
        EXPECT_TRUE(app.is_main_thread());
        order.push_back(1);
        app.invoke_on_main([&] { order.push_back(2); });
        order.push_back(3);
    });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(MainThread, PostedTasksRunInOrderAndResultsComeBackFromWorkers) {
    auto harness = start_with_main(Builder());
    ASSERT_TRUE(harness);
    App app = harness->app();
    std::vector<int> seen;
    for (int i = 0; i < 50; ++i)
        app.post([&seen, i] { seen.push_back(i); });
    app.invoke_on_main([] {});  // a barrier: everything posted before has run
    ASSERT_EQ(seen.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(seen[i], i);

    // Many workers at once all get their own answer.
    std::vector<std::future<int>> results;
    for (int i = 0; i < 16; ++i) {
        results.push_back(
            std::async(std::launch::async, [&app, i] { return app.invoke_on_main([i] { return i * i; }); }));
    }
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(results[i].get(), i * i);
}

TEST(MainThread, AfterTheLoopEndedCallsFailInsteadOfWaiting) {
    auto harness = start_with_main(Builder());
    ASSERT_TRUE(harness);
    App app = harness->app();
    app.exit(3);
    ASSERT_EQ(harness->wait_for_exit(), 3);

    Result<int> outcome = app.invoke_on_main([]() -> Result<int> { return 1; });
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "the event loop is not running");
    EXPECT_EQ(app.invoke_on_main([] { return 7; }), 0);  // value-initialised
}

TEST(MainThread, RunOrPostRunsInlineOnTheLoopQueuesFromElsewhereAndReportsAnEndedLoop) {
    auto harness = start_with_main(Builder());
    ASSERT_TRUE(harness);
    App app = harness->app();

    // On the loop: the task has run when the call returns, ahead of what was posted before it.
    std::vector<std::string> order;
    app.invoke_on_main([&] {
        app.post([&] { order.push_back("posted"); });
        Result<void> ran = app.run_or_post([&] { order.push_back("inline"); });
        EXPECT_TRUE(ran.has_value());
        order.push_back("returned");
    });
    app.invoke_on_main([] {});
    EXPECT_EQ(order, (std::vector<std::string>{"inline", "returned", "posted"}));

    // From another thread: the task runs later, on the loop.
    std::promise<bool> on_loop;
    std::future<bool> answered = on_loop.get_future();
    ASSERT_TRUE(app.run_or_post([&] { on_loop.set_value(app.is_main_thread()); }).has_value());
    EXPECT_TRUE(answered.get());

    app.exit(0);
    ASSERT_EQ(harness->wait_for_exit(), 0);
    bool ran_late = false;
    Result<void> late = app.run_or_post([&] { ran_late = true; });
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), "the event loop is not running");
    EXPECT_FALSE(ran_late);
}

#ifndef NDEBUG
TEST(MainThreadDeathTest, AssertMainThreadStopsADebugBuildOffTheLoopOnly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto harness = start_with_main(Builder());
    ASSERT_TRUE(harness);
    App app = harness->app();
    app.invoke_on_main([&] { app.assert_main_thread(); });  // passes on the loop
    EXPECT_DEATH(app.assert_main_thread(), "off the main thread: .*main_thread_test\\.cpp");
}
#endif

}  // namespace
}  // namespace korvane::fw
