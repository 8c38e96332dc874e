// The one entry for reaching the GTK main thread from anywhere.
// post_to_main() may be called from any thread; the closure runs on the main loop's thread and is freed
// there (or, if the loop is gone, when the main context is finalized). run_on_main() runs the closure at
// once on the main thread and otherwise posts it and waits for its result.
#pragma once

#include <functional>
#include <future>
#include <type_traits>

namespace korvane::gtk {

// Records the calling thread as the main thread; called once by the backend before the loop runs.
void mark_main_thread();
bool on_main_thread();

void post_to_main(std::function<void()> closure);

template <typename F>
auto run_on_main(F&& closure) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (on_main_thread()) return closure();
    std::packaged_task<R()> task(std::forward<F>(closure));
    std::future<R> result = task.get_future();
    auto shared = std::make_shared<std::packaged_task<R()>>(std::move(task));
    post_to_main([shared] { (*shared)(); });
    return result.get();
}

}  // namespace korvane::gtk
