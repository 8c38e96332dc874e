// SIGTERM and SIGINT, watched on a thread of their own. The first of them is handed to `on_signal`
// there, whatever the main thread is doing then (starting up, busy in a long turn of its loop), and
// watching stops: GLib gives a signal its default action back once no source watches it, so a second
// one ends the process at once.
// Owner: the GTK backend, which hands the signal to its main loop. Created and destroyed on one thread;
// `on_signal` runs on the watch's thread, at most once, and never after the destructor has returned.
#pragma once

#include <glib.h>

#include <array>
#include <atomic>
#include <functional>
#include <thread>

namespace korvane::gtk {

class ExitSignalWatch {
public:
    using Handler = std::function<void(int signal)>;

    // Watches from the moment it returns.
    explicit ExitSignalWatch(Handler on_signal);
    ~ExitSignalWatch();
    ExitSignalWatch(const ExitSignalWatch&) = delete;
    ExitSignalWatch& operator=(const ExitSignalWatch&) = delete;

private:
    template <int kSignal, std::size_t kSlot>
    static gboolean on_exit_signal(gpointer data);
    void stop_watching();

    Handler m_on_signal;
    GMainContext* m_context = nullptr;
    // The sources on m_context that watch SIGTERM and SIGINT (0: gone); the watch's thread alone
    // changes them while it runs.
    std::array<guint, 2> m_sources{};
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

}  // namespace korvane::gtk
