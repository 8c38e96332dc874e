#include "framework/gtk/main_thread.h"

#include <glib.h>

#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

namespace korvane::gtk {

struct MainLoopPosts::State {
    std::mutex mutex;
    bool closed = false;
    // Attached and not yet run.
    std::unordered_set<GSource*> pending;
};

namespace {

struct Posted {
    std::function<void()> closure;
    std::shared_ptr<MainLoopPosts::State> state;
    GSource* source = nullptr;
};

gboolean run_closure(gpointer data) {
    auto* posted = static_cast<Posted*>(data);
    {
        std::lock_guard lock(posted->state->mutex);
        // Dropped by close() meanwhile: not run.
        if (posted->state->pending.erase(posted->source) == 0) return G_SOURCE_REMOVE;
    }
    posted->closure();
    return G_SOURCE_REMOVE;
}

void free_closure(gpointer data) {
    delete static_cast<Posted*>(data);
}

}  // namespace

MainLoopPosts::MainLoopPosts() : m_state(std::make_shared<State>()) {}

MainLoopPosts::~MainLoopPosts() {
    close();
}

void MainLoopPosts::post(std::function<void()> closure) {
    std::unique_lock lock(m_state->mutex);
    if (m_state->closed) {
        lock.unlock();
        return;  // the closure is freed here, outside the lock
    }
    auto* posted = new Posted{std::move(closure), m_state, nullptr};
    // An idle source of default priority keeps posted closures in order with each other and ahead of
    // redraws, like g_main_context_invoke() does for callers off the main thread.
    GSource* source = g_idle_source_new();
    posted->source = source;
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_closure, posted, free_closure);
    // Under the lock: the closure cannot run before it is known to be pending.
    g_source_attach(source, g_main_context_default());
    m_state->pending.insert(source);
    g_source_unref(source);
}

void MainLoopPosts::close() {
    std::vector<GSource*> dropped;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->closed = true;
        for (GSource* source : m_state->pending)
            dropped.push_back(g_source_ref(source));
        m_state->pending.clear();
    }
    // Each closure is freed as its source goes.
    for (GSource* source : dropped) {
        g_source_destroy(source);
        g_source_unref(source);
    }
}

}  // namespace korvane::gtk
