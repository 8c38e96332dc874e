// A headless application with the shell's two states, its commands and a private configuration folder,
// for the shell's component tests. The application is not set up (no set-up hook): each test puts the
// start-up phase and the windows where it needs them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "commands/command_table.h"
#include "desktop/desktop_state.h"
#include "desktop/page_urls.h"
#include "desktop/startup_state.h"
#include "framework/app.h"
#include "framework/headless/headless_app.h"
#include "korvane/build_config.h"
#include "shell/diagnostics_commands.h"
#include "shell/environment_commands.h"
#include "shell/identity_commands.h"
#include "shell/settings_commands.h"
#include "shell/shell_state.h"
#include "support/temp_folder.h"
#include "support/test_values.h"

namespace korvane::shell::testing {

using test::poison;
using test::url_of;

// A page of the service's public web site, and one of the app's own local origin.
inline Url service_page(const std::string& path = "/today") {
    return url_of(std::string("https://") + build_config::kServiceHost + path);
}
inline Url local_page(const std::string& path = "/today") {
    return url_of(desktop::local_origin() + path);
}

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_home = m_folder.emplace("korvane-shell").path();
        start();
    }

    void TearDown() override {
        m_harness.reset();
        m_folder.reset();
    }

    // Starts the application; tests that need another monitor layout restart it with their own.
    void start(std::vector<fw::Monitor> monitors = {default_monitor()}) {
        m_harness.reset();
        commands::CommandTable table;
        register_settings_commands(table);
        register_environment_commands(table);
        register_diagnostics_commands(table);
        register_identity_flush_commands(table);
        commands::Dispatcher dispatcher(std::move(table));

        fw::Builder builder;
        builder.manage(std::make_unique<desktop::DesktopState>());
        builder.manage(std::make_unique<ShellState>());
        builder.manage(std::make_unique<desktop::DesktopStartupState>(fw::MonoClock::now()));
        builder.invoke_handler(dispatcher.invoke_handler());
        const std::string config_home = (m_home / "config").string();
        builder.environment([config_home](const std::string& name) -> std::optional<std::string> {
            if (name == "XDG_CONFIG_HOME") return config_home;
            return std::nullopt;
        });

        headless::HeadlessOptions options;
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
        ASSERT_TRUE(harness.has_value()) << harness.error();
        m_harness = std::move(*harness);
    }

    static fw::Monitor default_monitor() {
        fw::Monitor monitor;
        monitor.name = "primary";
        monitor.size = {1920, 1080};
        monitor.work_area_size = {1920, 1040};
        return monitor;
    }

    fw::App& app() { return m_harness->app(); }
    headless::HeadlessBackend& backend() { return m_harness->backend(); }
    ShellState& shell_state() { return *app().state<ShellState>(); }
    desktop::DesktopStartupState& startup_state() { return *app().state<desktop::DesktopStartupState>(); }
    std::filesystem::path settings_path() const {
        return m_home / "config" / build_config::kIdentifier / "desktop-settings.json";
    }

    void set_phase(desktop::StartupPhase phase) {
        ASSERT_TRUE(startup_state()
                        .phase.with_lock([&](desktop::StartupPhase& stored) { stored = phase; })
                        .has_value());
    }

    // Builds a plain window (a pop-over or a migration window stand-in) showing `page`.
    fw::WindowHandle open_window(const std::string& label, const Url& page) {
        return test::open_test_window(app(), label, page);
    }

    headless::Answer call(const std::string& label, const Url& page, const std::string& command,
                          const std::string& args = "{}") {
        return m_harness->call(label, page, command, args);
    }

    std::optional<test::TempFolder> m_folder;
    std::filesystem::path m_home;
    std::unique_ptr<headless::HeadlessApp> m_harness;
};

}  // namespace korvane::shell::testing
