// A headless application with the AI-tool commands, a manual clock and a private home folder (or
// none: HOME unset), and small file helpers for the tests of the hook installation.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/command_table.h"
#include "desktop/page_urls.h"
#include "framework/clock.h"
#include "framework/headless/headless_app.h"
#include "integrations/ai_handoff_commands.h"
#include "korvane/build_config.h"
#include "support/temp_folder.h"
#include "support/test_values.h"

namespace korvane::integrations::testing {

namespace fs = std::filesystem;

// Throws when the file cannot be opened, which ends the test as failed instead of passing an empty
// text on. Binary mode keeps the bytes as they are.
inline std::string read_file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    // For an empty file this insertion sets failbit on `text`, but str() still answers "", so
    // empty files read correctly.
    text << in.rdbuf();
    return text.str();
}

// Creates missing parent folders. Truncating an existing file keeps its mode, so a test that needs
// a certain mode sets it with chmod after this call.
inline void write_file_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out << text;
}

// stat() follows links, so a link answers with the mode of its target. The mask drops the file
// type: 0100640 becomes 0640.
inline mode_t mode_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) throw std::runtime_error("cannot stat " + path.string());
    return info.st_mode & 07777;
}

// The files of a folder whose names contain `part`.
inline std::vector<std::string> names_containing(const fs::path& folder, const std::string& part) {
    std::vector<std::string> names;
    // One level only: a match inside a subfolder is not found, but a subfolder whose own name
    // matches is listed.
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.find(part) != std::string::npos) names.push_back(name);
    }
    // directory_iterator promises no order, and the tests compare whole vectors.
    std::sort(names.begin(), names.end());
    return names;
}

inline Url handoff_service_page() {
    return test::url_of(std::string("https://") + build_config::kServiceHost + "/settings/ai");
}

enum class Home { Set, Unset };

// SetUp starts the application with a home folder. A test may call start() again to restart it,
// with or without HOME, over the files the previous run left.
class AiHandoffTest : public ::testing::Test {
protected:
    static constexpr const char* kLabel = "main";

    void SetUp() override { start(Home::Set); }
    void TearDown() override {
        // The application ends before the folder it works in is deleted.
        m_harness.reset();
        m_folder.reset();
    }

    void start(Home home_mode) {
        m_harness.reset();
        // Created once and kept by later calls, so that a restarted application finds the same
        // home folder.
        if (!m_folder) m_folder.emplace("korvane-handoff");
        m_home = m_folder->path() / "home";
        fs::create_directories(m_home);
        commands::CommandTable table;
        register_ai_handoff_commands(table);
        commands::Dispatcher dispatcher(std::move(table));
        fw::Builder builder;
        builder.invoke_handler(dispatcher.invoke_handler());
        const std::optional<std::string> home =
            home_mode == Home::Set ? std::optional<std::string>(m_home.string()) : std::nullopt;
        // Any name other than HOME answers as unset, so the real environment of the test run does
        // not show through this lookup. `home` is captured by copy because the function outlives
        // start().
        builder.environment([home](const std::string& name) -> std::optional<std::string> {
            if (name == "HOME") return home;
            return std::nullopt;
        });
        headless::HeadlessOptions options;
        // 2026-09-27 08:15:02 UTC.
        m_clock = std::make_shared<fw::ManualClock>(fw::WallTime(std::chrono::seconds(1'790'496'902)));
        // The test holds the same clock object as the application, so a change made through
        // m_clock is a change of the application's time.
        options.clock = m_clock;
        auto harness = headless::HeadlessApp::start(std::move(builder), std::move(options));
        // ASSERT leaves just this function, with m_harness empty. Inside SetUp that skips the test
        // body, but a test that calls start() itself carries on.
        ASSERT_TRUE(harness.has_value()) << harness.error();
        m_harness = std::move(*harness);
        m_window.emplace(test::open_test_window(app(), kLabel, handoff_service_page()));
    }

    fw::App& app() { return m_harness->app(); }
    headless::HeadlessBackend& backend() { return m_harness->backend(); }

    headless::Answer call(const std::string& command, const std::string& args = "{}",
                          const Url& page = handoff_service_page()) {
        return m_harness->call(kLabel, page, command, args);
    }

    // The rejection text of a call that must fail.
    std::string refusal(const std::string& command, const std::string& args = "{}",
                        const Url& page = handoff_service_page()) {
        headless::Answer answer = call(command, args, page);
        // EXPECT does not stop, so an unexpected answer is logged with its result and the text is
        // still returned.
        EXPECT_EQ(answer.kind, headless::Answer::Kind::Rejected) << command << " answered " << answer.result;
        return answer.error_text();
    }

    // `hooks` is pasted in as raw JSON, so it has to be a complete value, while `key` goes between
    // quotes without escaping. The padded device name and the mixed-case address with its trailing
    // slash reach the command unnormalised.
    static std::string install_args(const std::string& hooks,
                                    const std::string& key = "ak_live_0123456789abcdefgh") {
        return R"({"hooks":)" + hooks + R"(,"deviceId":"dev_1","deviceName":" Work laptop ","deviceKey":")" +
               key + R"(","apiBase":"https://Planner.Example/"})";
    }

    fs::path home_path(const std::string& relative) const { return m_home / relative; }

    // Optional so that start() can create it once and TearDown can delete it at a chosen moment.
    std::optional<test::TempFolder> m_folder;
    fs::path m_home;
    std::shared_ptr<fw::ManualClock> m_clock;
    std::unique_ptr<headless::HeadlessApp> m_harness;
    std::optional<fw::WindowHandle> m_window;
};

}  // namespace korvane::integrations::testing
