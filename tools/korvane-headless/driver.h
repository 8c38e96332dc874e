// The headless driver: starts the application on the headless backend as a plain start (no
// "--background") would, then answers one request line with one answer line (docs/headless-driver.md).
// Threads: the application runs on a loop thread of its own; handle() is called from one other thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/json.h"
#include "base/result.h"
#include "framework/app.h"
#include "framework/headless/headless_backend.h"

namespace korvane::tools {

class Driver {
public:
    // `home`: the folder that stands for the user's home (XDG folders and Downloads inside it).
    explicit Driver(std::filesystem::path home);
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // Starts the application and waits until its set-up has run; the start-up failure otherwise.
    Result<void> start();
    // One request line in, one answer line out (without the line break).
    std::string handle(std::string_view line);
    // Asks the application to exit (if it still runs) and waits for the loop to end.
    void stop();
    // Puts the running start into a cold start that may fall back, as a start that may still carry a
    // migration across stands: the migration control window at its page, no main, quick-add or tray
    // window, falling back allowed in the start-up status, the phase cold start.
    Result<void> cold_start();

private:
    std::string handle_request(std::string_view line);
    // The answer of a call, Unanswered once the application has ended without one, none on timeout.
    std::optional<headless::Answer> await_answer(std::future<headless::Answer>& future,
                                                 std::chrono::milliseconds timeout);
    // Destroys the window when it exists and returns once it is gone.
    Result<void> destroy_window(const std::string& label);
    Result<Json> open_window(const Json& request);
    Result<Json> set_phase(const Json& request);
    // `args`: the exact text of the request's `args` member, when it has one.
    std::string invoke(const Json& request, std::optional<std::string_view> args);
    Result<Json> events(const Json& request);
    Result<Json> read_file(const Json& request);
    Result<Json> press_shortcut(const Json& request);
    Result<Json> click_tray(const Json& request);
    Result<Json> windows();
    Result<Json> exit_app(const Json& request);
    Result<Json> close_window(const Json& request);
    Result<Json> enter_cold_start();
    Result<Json> restart(const Json& request);
    Result<void> ensure_window(const std::string& label, const std::optional<Url>& url);

    std::filesystem::path m_home;
    headless::HeadlessBackend* m_backend = nullptr;  // owned by the application
    std::optional<fw::App> m_app;
    std::thread m_loop;
    std::promise<int> m_exit;
    std::shared_future<int> m_exit_code;
};

}  // namespace korvane::tools
