// SIGTERM and SIGINT, caught by a handler of the program's own and handed on from a thread of the
// watch's. The first of them is recorded by the handler itself, so that the main thread can learn of it
// before its loop runs (`caught`); the handler gives both signals their default action back, so that a
// second one ends the process at once; and the watch's thread hands it to `on_signal`, whatever the main
// thread is doing then (starting up, busy in a long turn of its loop).
// A restart through exec seals the signals first (`seal_for_exec`): the main thread that replaces the
// image never returns to its loop, so a signal caught before is answered by the restart itself, and one
// that comes after ends the process at once with the status of its quit, instead of being lost with
// the image that caught it.
// Owner: the GTK backend, which hands the signal to its main loop. Created and destroyed on one thread;
// `on_signal` runs on the watch's thread, at most once, and never after the destructor has returned.
// The signals are the process's: watches that live at the same time hear the same one.
#pragma once

#include <functional>
#include <optional>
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

    // The signal caught, from the moment its handler ran, if one has been. Any thread.
    static std::optional<int> caught();
    // Main thread, once the process has nothing left to remove, just before it replaces its image: the
    // signal caught before, if any (the caller then ends the process with 128 + it instead). From here
    // on a signal ends the process at once: with 128 + it, or, once the kernel has begun the new image
    // (which gets the default actions), by the signal itself.
    static std::optional<int> seal_for_exec();

private:
    void watch();

    Handler m_on_signal;
    // Whether this watch counts among the process's watches (it does unless the handler could not be
    // set up).
    bool m_counted = false;
    // Readable once the destructor asks the thread to stop.
    int m_stop_fd = -1;
    std::thread m_thread;
};

}  // namespace korvane::gtk
