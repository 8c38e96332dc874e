// One process per user session: the first launch holds an flock'ed lock file and listens on a Unix
// socket beside it; a later launch finds the lock taken, sends its arguments and working folder to the
// socket, waits for the first process to confirm, and is told to end. The wait is bounded: a first
// process that is stopped or hung holds the lock and its socket still accepts, but nobody answers, so
// the later launch gives up after `answer_wait` and fails with a text that says so (the program then
// ends with that line on stderr and a non-zero status).
// Folder: $XDG_RUNTIME_DIR, else a private /tmp/<identifier>-<uid> folder (created 0700 and checked).
// Owner: the GTK backend. Main thread only; the callback is called on the main loop.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace korvane::gtk {

enum class InstanceRole { Primary, Secondary };

class SingleInstance {
public:
    using Handler = std::function<void(std::vector<std::string> args, std::string cwd)>;

    SingleInstance() = default;
    ~SingleInstance() { release(); }
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // How long a later launch waits for the first process to take its connection, its message and
    // to confirm: long enough for a first process that is busy starting up.
    static constexpr std::chrono::seconds kAnswerWait{15};

    // `folder` overrides the folder chosen by the rules above, `answer_wait` the wait (tests). The
    // wait counts in whole seconds, at least one.
    Result<InstanceRole> acquire(const std::string& identifier, const std::vector<std::string>& args,
                                 Handler handler, const std::filesystem::path& folder = {},
                                 std::chrono::seconds answer_wait = kAnswerWait);
    // Stops listening and frees the lock, so that a restarted process becomes the first one again.
    void release();
    // What acquire does once it holds the lock, before it makes its socket: from there on the process
    // has a socket to remove at its end (the backend watches the exit signals from then on), while a
    // later launch, which never gets here, ends as any process does.
    void set_before_listening(std::function<void()> step) { m_before_listening = std::move(step); }

private:
    static gboolean on_incoming(GSocketService*, GSocketConnection*, GObject*, gpointer);

    std::shared_ptr<Handler> m_handler;
    std::function<void()> m_before_listening;
    int m_lock_fd = -1;
    GSocketService* m_service = nullptr;
    std::filesystem::path m_socket_path;
};

}  // namespace korvane::gtk
