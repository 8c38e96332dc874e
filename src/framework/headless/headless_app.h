// HeadlessApp: runs an application built from a Builder on the headless backend, for tests and tools.
// start() creates a loop thread, which becomes the app's main thread: it builds the app and runs the
// event loop until the app exits (exit(), the last window closing, a failed set-up, a restart) or
// stop() is called. The destructor stops the app and shuts it down (every handler and state dropped).
// Threads: every method from any thread except the loop thread (they wait for it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.h"
#include "framework/headless/headless_backend.h"

namespace korvane::headless {

struct HeadlessOptions {
    fw::AppConfig config = default_config();
    // Shared by the app, its runtime and the cookie jar. Default: the real clock.
    std::shared_ptr<fw::Clock> clock;
    std::vector<std::string> args = {"/usr/bin/korvane"};
    // Also told every run event (before the harness records it, so waiters see its effects).
    fw::RunEventHandler on_run_event;
    // Set before the app is built (e.g. failure injection for start-up, a second instance).
    std::function<void(HeadlessBackend&)> prepare_backend;
    // Wait for RunEvent::Ready (or the end of the loop) before start() returns.
    bool wait_ready = true;

    static fw::AppConfig default_config();
};

class HeadlessApp {
public:
    static constexpr std::chrono::seconds kDefaultTimeout{30};

    // Fails with the build error (the loop thread has ended then).
    static Result<std::unique_ptr<HeadlessApp>> start(fw::Builder builder, HeadlessOptions options = {});
    ~HeadlessApp();
    HeadlessApp(const HeadlessApp&) = delete;
    HeadlessApp& operator=(const HeadlessApp&) = delete;

    fw::App& app() { return *m_app; }
    HeadlessBackend& backend() { return *m_backend; }
    fw::Clock& clock() { return *m_clock; }

    bool wait_ready(std::chrono::milliseconds timeout = kDefaultTimeout);
    // Waits for the loop to end; its exit code, or none on timeout.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout = kDefaultTimeout);
    bool loop_ended() const;
    // Asks exit(code) if the loop still runs, waits for the end, and shuts the app down. Idempotent;
    // returns the loop's exit code.
    int stop(int code = 0);
    std::vector<fw::RunEvent> run_events() const;

    // The page driver (see HeadlessBackend::invoke).
    std::future<Answer> invoke(const std::string& label, std::optional<Url> url, const std::string& command,
                               const std::string& args_json_text = "{}");
    // invoke() and wait for the answer (Unanswered after the timeout).
    Answer call(const std::string& label, std::optional<Url> url, const std::string& command,
                const std::string& args_json_text = "{}",
                std::chrono::milliseconds timeout = kDefaultTimeout);

private:
    HeadlessApp() = default;
    void loop_main(fw::Builder builder, std::unique_ptr<HeadlessBackend> backend, HeadlessOptions options);

    std::shared_ptr<fw::Clock> m_clock;
    HeadlessBackend* m_backend = nullptr;
    std::optional<fw::App> m_app;
    std::thread m_thread;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_built = false;
    std::optional<std::string> m_build_error;
    bool m_ready = false;
    bool m_ended = false;
    bool m_shut_down = false;
    int m_exit_code = 0;
    std::vector<fw::RunEvent> m_events;
};

// Waits for a future with a timeout; nullopt when it did not become ready.
template <typename T>
std::optional<T> wait_for(std::future<T>& future,
                          std::chrono::milliseconds timeout = HeadlessApp::kDefaultTimeout) {
    if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return future.get();
}

}  // namespace korvane::headless
