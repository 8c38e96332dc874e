// Marshalling to the main thread: invoke_on_main waits for the loop, runs inline on the loop, and
// reports a stopped loop instead of hanging.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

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

}  // namespace
}  // namespace korvane::fw
