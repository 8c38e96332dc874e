// Hands work to the GTK main loop: the backend's post() for App::post, App::run_or_post and
// App::invoke_on_main, which decide whether to run at once or to post.
// post() may be called from any thread; the closure runs on the main loop's thread and is freed there.
// Once the loop has ended, close() frees the closures not yet run, so that whoever waits on one sees
// it dropped instead of waiting for ever (App::invoke_on_main reports the loop as not running), and
// post() frees later ones at once.
// Owner: the GTK backend, one per application.
#pragma once

#include <functional>
#include <memory>

namespace korvane::gtk {

class MainLoopPosts {
public:
    MainLoopPosts();
    ~MainLoopPosts();
    MainLoopPosts(const MainLoopPosts&) = delete;
    MainLoopPosts& operator=(const MainLoopPosts&) = delete;

    void post(std::function<void()> closure);
    // Main thread, once the loop has ended.
    void close();

    // What the posted closures share with their owner (they may outlive it).
    struct State;

private:
    std::shared_ptr<State> m_state;
};

}  // namespace korvane::gtk
