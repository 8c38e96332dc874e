#include "framework/gtk/exit_signals.h"

#include <glib-unix.h>
#include <signal.h>

#include <utility>

namespace korvane::gtk {

namespace {

struct Caught {
    ExitSignalWatch::Handler* handler;
    int signal;
};

}  // namespace

ExitSignalWatch::ExitSignalWatch(Handler on_signal)
    : m_on_signal(std::move(on_signal)), m_context(g_main_context_new()) {
    const auto watch = [this](int signal, GSourceFunc callback) {
        GSource* source = g_unix_signal_source_new(signal);
        g_source_set_callback(source, callback, this, nullptr);
        const guint id = g_source_attach(source, m_context);
        g_source_unref(source);
        return id;
    };
    // From here on the signals are caught; one that comes before the thread runs waits on the context.
    m_sources[0] = watch(SIGTERM, on_exit_signal<SIGTERM, 0>);
    m_sources[1] = watch(SIGINT, on_exit_signal<SIGINT, 1>);
    m_thread = std::thread([this] {
        while (!m_stopping.load())
            g_main_context_iteration(m_context, TRUE);
    });
}

ExitSignalWatch::~ExitSignalWatch() {
    m_stopping = true;
    // Also when the thread has not reached its first wait yet: the wake-up stays until it is taken.
    g_main_context_wakeup(m_context);
    m_thread.join();
    stop_watching();
    // A signal caught but not yet handed on goes with the context.
    g_main_context_unref(m_context);
}

template <int kSignal, std::size_t kSlot>
gboolean ExitSignalWatch::on_exit_signal(gpointer data) {
    auto* self = static_cast<ExitSignalWatch*>(data);
    // This source goes as it returns, the other one now; the default action is back once both are
    // finalized, which is when this dispatch ends. Only then is the signal handed on, from a source of
    // its own: whoever learns of it may rely on a second one ending the process.
    self->m_sources[kSlot] = 0;
    self->stop_watching();
    GSource* hand_on = g_idle_source_new();
    g_source_set_callback(
        hand_on,
        [](gpointer caught) {
            const auto* c = static_cast<const Caught*>(caught);
            (*c->handler)(c->signal);
            return G_SOURCE_REMOVE;
        },
        new Caught{&self->m_on_signal, kSignal},
        [](gpointer caught) { delete static_cast<Caught*>(caught); });
    g_source_attach(hand_on, self->m_context);
    g_source_unref(hand_on);
    return G_SOURCE_REMOVE;
}

void ExitSignalWatch::stop_watching() {
    for (guint& id : m_sources) {
        if (id == 0) continue;
        if (GSource* source = g_main_context_find_source_by_id(m_context, id)) g_source_destroy(source);
        id = 0;
    }
}

}  // namespace korvane::gtk
