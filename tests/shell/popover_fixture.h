// A headless application with the shell's states, the pop-over, shortcut, tray and settings commands,
// the global-shortcut and network handlers, a manual clock and a private configuration folder. Not set up:
// each test puts the phase, the settings file, the tray and the windows where it needs them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "commands/command_table.h"
#include "desktop/desktop_state.h"
#include "desktop/startup_state.h"
#include "framework/app.h"
#include "framework/headless/headless_app.h"
#include "shell/global_shortcuts.h"
#include "shell/load_error_pages.h"
#include "shell/quick_add_commands.h"
#include "shell/scheme_pages.h"
#include "shell/settings_commands.h"
#include "shell/settings_file.h"
#include "shell/shell_state.h"
#include "shell/shortcut_commands.h"
#include "shell/tray_commands.h"
#include "shell_fixture.h"
#include "support/temp_folder.h"

namespace korvane::shell::testing {

// A monitor from physical bounds, work area and scale.
inline fw::Monitor make_monitor(int32_t x, int32_t y, uint32_t width, uint32_t height, int32_t work_x,
                                int32_t work_y, uint32_t work_width, uint32_t work_height,
                                double scale = 1.0) {
    fw::Monitor monitor;
    // The name is built from the origin, so a monitor at 1920, 0 is called "m1920,0", and monitors
    // with different origins get different names.
    monitor.name = "m" + std::to_string(x) + "," + std::to_string(y);
    monitor.position = {x, y};
    monitor.size = {width, height};
    monitor.work_area_position = {work_x, work_y};
    monitor.work_area_size = {work_width, work_height};
    // Bounds and work area stay physical here; the logical size follows by division. A 2560 by
    // 1440 monitor at scale 1.25 measures 2048 by 1152 logical pixels.
    monitor.scale_factor = scale;
    return monitor;
}

// Owns one application per test, which a test may replace by calling start() again with other
// monitors. The folder under m_home survives such a restart, while the clock, the managed states
// and the windows are new.
class PopoverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder must exist before start(), which puts the configuration path below it into
        // the application's environment.
        m_home = m_folder.emplace("korvane-pop").path();
        start();
    }

    void TearDown() override {
        // The application goes first, so that nothing is still running on the folder when it is
        // removed.
        m_harness.reset();
        std::error_code ignored;
        // A test may have taken away rights on the configuration folder, which would get in the
        // way of removing it. The error code keeps a missing folder from throwing.
        std::filesystem::permissions(m_home / "config", std::filesystem::perms::owner_all, ignored);
        m_folder.reset();
    }

    // (Re)starts the application on `monitors` (the first is primary) in remote entry.
    void start(std::vector<fw::Monitor> monitors = {make_monitor(0, 0, 1920, 1080, 0, 0, 1920, 1040)}) {
        m_harness.reset();
        commands::CommandTable table;
        register_settings_commands(table);
        register_popover_commands(table);
        register_shortcut_commands(table);
        register_tray_commands(table);
        commands::Dispatcher dispatcher(std::move(table));

        // The startup state and the headless backend share this clock, so advancing m_clock in a
        // test moves time for the application without waiting.
        m_clock = std::make_shared<fw::ManualClock>();
        fw::Builder builder;
        builder.manage(std::make_unique<desktop::DesktopState>());
        builder.manage(std::make_unique<ShellState>());
        builder.manage(std::make_unique<desktop::DesktopStartupState>(m_clock->now()));
        builder.invoke_handler(dispatcher.invoke_handler());
        builder.global_shortcut_handler(handle_global_shortcut_event);
        builder.network_available_handler(retry_failed_pages);
        register_scheme_pages(builder);
        const std::string config_home = (m_home / "config").string();
        // The path is captured by value because the handler outlives this function. Every other
        // variable reads as unset, which keeps the machine's real environment out of the test.
        builder.environment([config_home](const std::string& name) -> std::optional<std::string> {
            if (name == "XDG_CONFIG_HOME") return config_home;
            return std::nullopt;
        });

        headless::HeadlessOptions options;
        options.clock = m_clock;
        // This only describes the main window; tests that need one build it themselves under the
        // same label.
        fw::WindowConfig main_template;
        main_template.label = "main";
        main_template.title = "Korvane";
        main_template.width = 1024;
        main_template.height = 768;
        options.config.windows.push_back(main_template);
        options.prepare_backend = [monitors](headless::HeadlessBackend& backend) {
            backend.set_monitors(monitors);
        };
        auto harness = headless::HeadlessApp::start(std::move(builder), std::move(options));
        // On failure m_harness stays empty. When this happens during SetUp, GoogleTest does not
        // run the test body.
        ASSERT_TRUE(harness.has_value()) << harness.error();
        m_harness = std::move(*harness);
        // Set explicitly, so that tests begin in remote entry whatever phase a new startup state
        // holds.
        set_phase(desktop::StartupPhase::RemoteEntry);
    }

    // Needs a successful start(). References taken from these accessors end with the next start(),
    // which destroys the application behind them.
    fw::App& app() { return m_harness->app(); }
    headless::HeadlessBackend& backend() { return m_harness->backend(); }
    ShellState& shell_state() { return *app().state<ShellState>(); }
    std::filesystem::path settings_path() const {
        return m_home / "config" / build_config::kIdentifier / "desktop-settings.json";
    }

    // The phase is written under its lock, because the loop thread may read it, and a lock that
    // cannot be taken fails the test.
    void set_phase(desktop::StartupPhase phase) {
        ASSERT_TRUE(app()
                        .state<desktop::DesktopStartupState>()
                        ->phase.with_lock([&](desktop::StartupPhase& stored) { stored = phase; })
                        .has_value());
    }

    void write_settings(const DesktopSettings& settings) {
        // The counter lives for this call only, so each write begins again at zero.
        std::atomic<uint64_t> counter{0};
        ASSERT_TRUE(save_desktop_settings_to(settings_path(), settings, counter).has_value());
    }
    // A file that does not exist reads as an empty string. Binary mode returns the bytes exactly
    // as they were written.
    std::string settings_text() const {
        std::ifstream in(settings_path(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Runs `fn` on the loop thread, where the framework runs handlers and window code.
    void on_loop(std::function<void()> fn) { ASSERT_TRUE(backend().run_on_loop(std::move(fn))); }

    headless::Answer call(const std::string& label, const Url& page, const std::string& command,
                          const std::string& args = "{}") {
        return m_harness->call(label, page, command, args);
    }

    // The window's position in logical pixels of its own scale.
    fw::LogicalPosition logical_position(const std::string& label) {
        std::optional<headless::WindowState> window = backend().window(label);
        if (!window) return {-1, -1};
        // Physical position 2650, 270 at scale 1.25 gives 2120, 216.
        return {window->position.x / window->scale_factor, window->position.y / window->scale_factor};
    }

    std::optional<test::TempFolder> m_folder;
    std::filesystem::path m_home;
    std::shared_ptr<fw::ManualClock> m_clock;
    // Declared last and therefore destroyed first, before the clock and the folder it uses.
    std::unique_ptr<headless::HeadlessApp> m_harness;
};

}  // namespace korvane::shell::testing
