// Hands work to the GTK main loop: the backend's post() for App::post, App::run_or_post and
// App::invoke_on_main, which decide whether to run at once or to post.
// post_to_main() may be called from any thread; the closure runs on the main loop's thread and is freed
// there (or, if the loop is gone, when the main context is finalized).
#pragma once

#include <functional>

namespace korvane::gtk {

void post_to_main(std::function<void()> closure);

}  // namespace korvane::gtk
