// SIGTERM and SIGINT, caught by a handler of the program's own and handed on from a thread of the
// watch's. The first of them is recorded by the handler itself, so that the main thread can learn of it
// before its loop runs (`caught`); the handler gives both signals their default action back, so that a
// second one ends the process at once; and the watch's thread hands it to `on_signal`, whatever the main
// thread is doing then (starting up, busy in a long turn of its loop).
// A restart through exec seals the signals first (`seal_for_exec`): the main thread that replaces the
// image never returns to its loop, so a signal caught before is answered by the restart itself, and one
// that comes after ends the process at once with the status of its quit, instead of being lost with
// the image that caught it.
// While a watch lives, the thread that made it (the main thread, where WebKit starts its network and web
// processes) keeps both signals blocked, and SIGHUP too, and the watch's thread takes them (SIGHUP at
// the program's own action for it, as before). A process started from there inherits the block: the
// terminal's Ctrl+C and its closing, and a SIGTERM to the whole process group, reach WebKit's processes
// too (whose launch gives SIGHUP its default action back, also when the program ignores it), and one
// ended while it starts, before it has told the program its pid, makes WebKit abort the program; so
// they leave the signals pending, and WebKit ends them when the program quits.
// A thread that starts a program for the user calls `unblock_here` first.
// Owner: the GTK backend, which hands the signal to its main loop. Created and destroyed on one thread;
// `on_signal` runs on the watch's thread, at most once, and never after the destructor has returned.
// The signals are the process's: watches that live at the same time hear the same one.
#pragma once

#include <signal.h>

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
    // (which gets the default actions and takes both signals on every thread), by the signal itself.
    static std::optional<int> seal_for_exec();
    // Any thread: the calling thread takes SIGTERM, SIGINT and SIGHUP from now on, and so does a
    // program it starts (one the user opens, which must end as programs do), whichever thread made
    // this one.
    static void unblock_here();

private:
    void watch();

    Handler m_on_signal;
    // Whether this watch counts among the process's watches (it does unless the handler could not be
    // set up).
    bool m_counted = false;
    // Readable once the destructor asks the thread to stop.
    int m_stop_fd = -1;
    std::thread m_thread;
    // The signals this watch blocked in the thread that made it (those of SIGTERM, SIGINT and
    // SIGHUP it found unblocked there).
    sigset_t m_blocked{};
};

}  // namespace korvane::gtk
