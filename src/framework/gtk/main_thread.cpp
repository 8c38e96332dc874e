#include "framework/gtk/main_thread.h"

#include <glib.h>

namespace korvane::gtk {

namespace {

gboolean run_closure(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void free_closure(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void post_to_main(std::function<void()> closure) {
    auto* boxed = new std::function<void()>(std::move(closure));
    // An idle source of default priority keeps posted closures in order with each other and ahead of
    // redraws, like g_main_context_invoke() does for callers off the main thread.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_closure, boxed, free_closure);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

}  // namespace korvane::gtk
