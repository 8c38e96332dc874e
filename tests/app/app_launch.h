// One launch of the whole program on the headless backend, on a loop thread of its own, with a
// private home folder that the destructor removes. Shared by the application's tests.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/application.h"
#include "desktop/desktop_state.h"
#include "framework/app_core.h"
#include "framework/headless/headless_backend.h"
#include "shell/shell_state.h"
#include "support/temp_folder.h"

namespace korvane::app::fixture {

using headless::HeadlessBackend;

constexpr std::chrono::seconds kTimeout{30};

// One launch of the program on a loop thread of its own, as its main() would do it.
class Launch {
public:
    // `seed` fills the home folder before the program starts.
    explicit Launch(std::vector<std::string> args, std::function<void(HeadlessBackend&)> prepare = {},
                    std::function<void(LaunchOptions&)> adjust = {},
                    std::function<void(const std::filesystem::path& home)> seed = {}) {
        if (seed) seed(m_home.path());
        const std::string home = m_home.path().string();
        LaunchOptions options = default_launch_options(std::move(args));
        options.env = [home](const std::string& name) -> std::optional<std::string> {
            if (name == "HOME") return home;
            return std::nullopt;
        };
        auto ready = std::make_shared<std::promise<void>>();
        m_ready = ready->get_future();
        options.on_run_event = [this, ready](fw::App& app, const fw::RunEvent& event) {
            if (event.kind == fw::RunEventKind::ExitRequested) {
                auto* state = app.state<shell::ShellState>();
                m_quitting_at_exit_request = state != nullptr && state->quitting.load();
            }
            if (event.kind == fw::RunEventKind::Ready) ready->set_value();
        };
        options.on_built = [this](const fw::App& app) { m_app = app; };
        if (adjust) adjust(options);

        auto backend = std::make_unique<HeadlessBackend>();
        m_backend = backend.get();
        if (prepare) prepare(*backend);
        m_exit = m_exit_promise.get_future().share();
        m_loop = std::thread([this, backend = std::move(backend), options = std::move(options)]() mutable {
            m_exit_promise.set_value(run_application(std::move(backend), std::move(options)));
        });
    }

    ~Launch() {
        if (m_app && m_exit.wait_for(std::chrono::seconds(0)) != std::future_status::ready) m_app->exit(0);
        m_loop.join();
        if (m_app) m_app->core()->shutdown();
    }

    bool ready() { return m_ready.wait_for(kTimeout) == std::future_status::ready; }
    std::optional<int> exit_code() {
        if (m_exit.wait_for(kTimeout) != std::future_status::ready) return std::nullopt;
        return m_exit.get();
    }
    fw::App& app() { return *m_app; }
    HeadlessBackend& backend() { return *m_backend; }
    const std::filesystem::path& home() const { return m_home.path(); }
    bool quitting_at_exit_request() const { return m_quitting_at_exit_request; }

private:
    // Removed after the program has shut down: members go after the destructor's body.
    test::TempFolder m_home{"korvane-app-test"};
    HeadlessBackend* m_backend = nullptr;  // owned by the application; valid until shutdown
    std::optional<fw::App> m_app;
    std::future<void> m_ready;
    std::promise<int> m_exit_promise;
    std::shared_future<int> m_exit;
    std::thread m_loop;
    std::atomic<bool> m_quitting_at_exit_request{false};
};

}  // namespace korvane::app::fixture
