// What the GTK backend posts to the main loop: closures run there in the order they were posted, from
// any thread; once the loop has ended, those still waiting are freed unrun, so whoever waits on one
// learns that it never runs, and later ones are freed at once.
#include "framework/gtk/main_thread.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "gtk/gtk_test_support.h"

namespace korvane::gtk {
namespace {

// A closure that keeps its promise when run; freed unrun, it breaks it.
std::function<void()> keeping(std::shared_ptr<std::promise<void>> promise) {
    return [promise] { promise->set_value(); };
}

// Whether the promise is broken already.
bool broken(std::future<void>& future) {
    if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
    try {
        future.get();
        return false;
    } catch (const std::future_error& error) {
        return error.code() == std::future_errc::broken_promise;
    }
}

TEST(MainLoopPosts, RunInOrderAndWhatNeverRanIsFreedOnceTheLoopEnds) {
    testing::init_gtk_once();
    MainLoopPosts posts;
    std::vector<int> ran;
    posts.post([&] { ran.push_back(1); });
    std::thread([&] { posts.post([&] { ran.push_back(2); }); }).join();
    ASSERT_TRUE(testing::spin_until([&] { return ran.size() == 2; }, std::chrono::seconds(30)));
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));

    auto waiting = std::make_shared<std::promise<void>>();
    std::future<void> waited = waiting->get_future();
    std::thread([&] { posts.post(keeping(std::move(waiting))); }).join();
    posts.close();
    EXPECT_TRUE(broken(waited));

    auto late = std::make_shared<std::promise<void>>();
    std::future<void> posted_late = late->get_future();
    posts.post(keeping(std::move(late)));
    EXPECT_TRUE(broken(posted_late));
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace korvane::gtk
