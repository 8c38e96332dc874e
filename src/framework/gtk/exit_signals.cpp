#include "framework/gtk/exit_signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>

namespace korvane::gtk {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT};
// What the thread that made a watch keeps blocked, and the watch's thread takes: the signals caught, and
// SIGHUP, which a closing terminal sends the whole process group and the processes WebKit starts from
// there take at its default action (their launch gives it back, also when the program ignores it).
// The program's own action for it stays as it was: the watch's thread takes it. (SIGQUIT, Ctrl+\,
// keeps the program's action in them: ignored, it is theirs too; at its default, it ends the program.)
constexpr int kBlocked[] = {SIGTERM, SIGINT, SIGHUP};
constexpr int kSealed = -1;

// What the handler touches: lock-free atomics only. The state is 0 while nothing has been caught, the
// signal once one has, or kSealed once a restart is about to replace the image.
std::atomic<int> g_state{0};
// An eventfd that the handler makes readable for good when it catches a signal: every watch's thread
// polls it until it has handed the signal on. Made once and kept for the life of the process, so that
// a handler that runs while the last watch goes never writes to a descriptor reused meanwhile.
std::atomic<int> g_caught_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);
// The process whose watches the handler serves. A copy made by fork (a launch under way, before the
// copy replaces its image) runs the same handler and shares the eventfd until then.
std::atomic<pid_t> g_owner{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

// The watches that live now, and what the signals did before the first of them.
struct Installed {
    std::mutex mutex;
    int watches = 0;
    struct sigaction previous[2] = {};
};

Installed& installed() {
    static auto* const kInstalled = new Installed();
    return *kInstalled;
}

template <std::size_t N>
sigset_t signal_set(const int (&signals)[N]) {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : signals)
        sigaddset(&set, signal);
    return set;
}

void give_back_default_actions() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int signal : kSignals)
        sigaction(signal, &action, nullptr);
}

void on_exit_signal(int signal) {
    const int saved_errno = errno;
    if (::getpid() != g_owner.load()) {
        // A copy that has not replaced its image yet: the signal is the copy's, and ends it as it would
        // end the program the copy becomes. Written to the shared eventfd, it would wake the watches of
        // the process with nothing caught there, and they would stop watching for good.
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, nullptr);
        ::raise(signal);
        errno = saved_errno;
        return;
    }
    int expected = 0;
    if (g_state.compare_exchange_strong(expected, signal)) {
        // Default actions before the watches wake: whoever is told of the signal may rely on a second one
        // ending the process.
        give_back_default_actions();
        const std::uint64_t one = 1;
        (void)!::write(g_caught_fd.load(), &one, sizeof one);
    } else if (expected == kSealed) {
        // The main thread is replacing the image and has nothing left to remove: the signal ends the
        // process now, with the status its quit gives, instead of going with this image unheard.
        ::_exit(128 + signal);
    } else {
        // A second signal, on another thread before the first one's handler gave the default actions
        // back: it ends the process as a second one does, once this handler returns and unblocks it.
        give_back_default_actions();
        ::raise(signal);
    }
    errno = saved_errno;
}

// Under the mutex, for the first watch.
bool install(Installed& state) {
    if (g_caught_fd.load() < 0) {
        const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0) return false;
        g_caught_fd = fd;
    }
    // A signal an earlier watch caught was heard, and that watch is gone: this one starts afresh.
    std::uint64_t count = 0;
    while (::read(g_caught_fd.load(), &count, sizeof count) > 0) {
    }
    g_state = 0;
    g_owner = ::getpid();
    struct sigaction action {};
    action.sa_handler = on_exit_signal;
    sigemptyset(&action.sa_mask);
    for (const int signal : kSignals)
        sigaddset(&action.sa_mask, signal);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
        sigaction(kSignals[i], &action, &state.previous[i]);
    return true;
}

// Under the mutex, for the last watch.
void uninstall(Installed& state) {
    // Once a signal was caught, its handler has given the default actions back.
    if (g_state.load() != 0) return;
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
        sigaction(kSignals[i], &state.previous[i], nullptr);
}

}  // namespace

ExitSignalWatch::ExitSignalWatch(Handler on_signal) : m_on_signal(std::move(on_signal)) {
    Installed& state = installed();
    {
        std::lock_guard lock(state.mutex);
        if (state.watches == 0 && !install(state)) return;  // no descriptor left: the default actions stay
        ++state.watches;
        m_counted = true;
    }
    m_stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Without it the signal is still caught, and the main thread learns of it through caught().
    if (m_stop_fd < 0) return;
    m_thread = std::thread([this] { watch(); });
    const sigset_t signals = signal_set(kBlocked);
    sigset_t before;
    sigemptyset(&m_blocked);
    if (::pthread_sigmask(SIG_BLOCK, &signals, &before) != 0) return;
    for (const int signal : kBlocked) {
        if (sigismember(&before, signal) == 0) sigaddset(&m_blocked, signal);
    }
}

ExitSignalWatch::~ExitSignalWatch() {
    if (m_thread.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(m_stop_fd, &one, sizeof one);
        m_thread.join();
    }
    if (m_stop_fd >= 0) ::close(m_stop_fd);
    Installed& state = installed();
    {
        std::lock_guard lock(state.mutex);
        if (m_counted && --state.watches == 0) uninstall(state);
    }
    // After the actions the watch found are back: a signal that came meanwhile takes one of them now.
    ::pthread_sigmask(SIG_UNBLOCK, &m_blocked, nullptr);
}

std::optional<int> ExitSignalWatch::caught() {
    const int state = g_state.load();
    return state > 0 ? std::optional<int>(state) : std::nullopt;
}

std::optional<int> ExitSignalWatch::seal_for_exec() {
    int expected = 0;
    if (!g_state.compare_exchange_strong(expected, kSealed))
        return expected > 0 ? std::optional<int>(expected) : std::nullopt;
    // The new image inherits this thread's mask: it must take the signals from its first instruction.
    unblock_here();
    return std::nullopt;
}

void ExitSignalWatch::unblock_here() {
    const sigset_t signals = signal_set(kBlocked);
    ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

void ExitSignalWatch::watch() {
    // Also in a process started with them blocked (by a thread of a program that watches them, say):
    // one that came before is taken now, as one caught during the start-up. The thread was made before
    // the block, so SIGHUP stays as the process had it.
    const sigset_t caught_signals = signal_set(kSignals);
    ::pthread_sigmask(SIG_UNBLOCK, &caught_signals, nullptr);
    bool handed_on = false;
    for (;;) {
        // A negative descriptor is left out by poll: once handed on, only the stop is waited for.
        pollfd fds[2] = {{m_stop_fd, POLLIN, 0}, {handed_on ? -1 : g_caught_fd.load(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;  // the signal's handler ran on this thread
            return;
        }
        if (fds[0].revents != 0) return;
        if (fds[1].revents != 0) {
            handed_on = true;
            if (const std::optional<int> signal = caught()) m_on_signal(*signal);
        }
    }
}

}  // namespace korvane::gtk
