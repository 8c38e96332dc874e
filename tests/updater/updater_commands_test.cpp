// The self-updater's page commands through the assembled program on the headless backend, against
// the fake update server: a page checks, downloads and installs, and the restart then starts the
// installed file; each refusal leaves the program file alone and the restart on the running image.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../config/page_calls.h"
#include "korvane/build_config.h"
#include "support/fake_update_server.h"
#include "updater/minisign_tool.h"
#include "updater/zip_builder.h"

namespace korvane::updater {
namespace {

using config::fixture::call;
using config::fixture::kService;
using config::fixture::Launch;
using test::base64;
using test::program;
using test::read_file;

constexpr std::uint64_t kChannel = 41;
const std::string kToday = kService + "/today";

std::string package_of(std::string_view version) {
    const std::vector<std::uint8_t> zip = test::make_zip({{"korvane", program(version)}});
    return std::string(zip.begin(), zip.end());
}

Json with_channel(std::uint64_t rid) {
    return Json{{"rid", rid}, {"onEvent", {{"__CHANNEL__", kChannel}}}};
}

class UpdaterCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::minisign_installed()) << "minisign is not installed (scripts/setup installs it)";
        ASSERT_TRUE(tool.make_key("release"));
        executable = install_folder.path() / "korvane";
        test::write_file(executable, program("0.6.0"));
        std::filesystem::permissions(executable, std::filesystem::perms::owner_all);
    }

    void publish(std::string_view version, const std::string& package, const std::string& minisig) {
        server.serve("/korvane.zip", package);
        const Json manifest = {
            {"version", version},
            {"notes", "New things."},
            {"pub_date", "2026-12-01T10:00:00Z"},
            {"urgency", "critical"},
            {"platforms",
             {{"linux-x86_64", {{"url", server.url("/korvane.zip")}, {"signature", base64(minisig)}}}}}};
        server.serve("/latest.json", manifest.dump());
    }

    std::unique_ptr<Launch> launch(std::filesystem::path program_file) {
        auto started = std::make_unique<Launch>(
            std::vector<std::string>{"/usr/bin/korvane"}, nullptr, [&](app::LaunchOptions& options) {
                options.updater_endpoint = server.url("/latest.json");
                options.updater_public_key = base64(tool.public_key("release"));
                options.net = server.client_config();
                options.executable = program_file;
            });
        EXPECT_TRUE(started->ready());
        return started;
    }

    // The offered update's id after a check from `label`.
    std::uint64_t offered(Launch& running, const std::string& label = "main") {
        headless::Answer checked = call(running, label, kToday, "plugin:updater|check");
        EXPECT_TRUE(checked.ok()) << checked.error_text();
        if (!checked.ok() || !checked.value().is_object()) return 0;
        return checked.value().at("rid").get<std::uint64_t>();
    }

    // Asks for the restart (which is not answered) and waits for the program to end.
    std::vector<std::filesystem::path> restart(Launch& running) {
        auto unanswered = running.backend().invoke("main", url_of(kToday), "plugin:process|restart", "{}");
        EXPECT_TRUE(running.exit_code().has_value());
        return running.backend().restart_executables();
    }

    static Url url_of(const std::string& text) { return korvane::test::url_of(text); }

    test::MinisignTool tool;
    korvane::test::FakeUpdateServer server;
    korvane::test::TempFolder install_folder{"korvane-install"};
    std::filesystem::path executable;
};

TEST_F(UpdaterCommandsTest, APageInstallsTheOfferedUpdateAndTheRestartStartsTheInstalledFile) {
    const std::string package = package_of("9.0.0");
    publish("v9.0.0", package, tool.sign_release("release", package, "9.0.0"));
    auto running = launch(executable);

    headless::Answer checked = call(*running, "main", kToday, "plugin:updater|check");
    ASSERT_TRUE(checked.ok()) << checked.error_text();
    const Json record = checked.value();
    EXPECT_EQ(record["version"], "9.0.0");
    EXPECT_EQ(record["currentVersion"], build_config::kVersion);
    EXPECT_EQ(record["date"], "2026-12-01T10:00:00Z");
    EXPECT_EQ(record["body"], "New things.");
    EXPECT_EQ(record["rawJson"]["urgency"], "critical");
    ASSERT_TRUE(record["rid"].is_number_unsigned());

    headless::Answer installed = call(*running, "main", kToday, "plugin:updater|download_and_install",
                                      with_channel(record["rid"]).dump());
    ASSERT_TRUE(installed.ok()) << installed.error_text();
    EXPECT_EQ(installed.result, "null");

    // Started, the progress summing to the package's size, Finished: on the page's channel.
    std::vector<Json> events;
    for (const auto& message : running->backend().channel_messages()) {
        EXPECT_EQ(message.label, "main");
        EXPECT_EQ(message.id, kChannel);
        events.push_back(message.message);
    }
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), (Json{{"event", "Started"}, {"data", {{"contentLength", package.size()}}}}));
    EXPECT_EQ(events.back(), (Json{{"event", "Finished"}}));
    std::uint64_t total = 0;
    for (std::size_t i = 1; i + 1 < events.size(); ++i)
        total += events[i].at("data").at("chunkLength").get<std::uint64_t>();
    EXPECT_EQ(total, package.size());

    EXPECT_EQ(read_file(executable), program("9.0.0"));
    EXPECT_EQ(read_file(executable.string() + ".old"), program("0.6.0"));
    struct stat info {};
    ASSERT_EQ(::stat(executable.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);

    EXPECT_EQ(restart(*running), std::vector<std::filesystem::path>{executable});
    running.reset();

    // The next start is the new program's: the previous file is no longer kept.
    auto next = launch(executable);
    EXPECT_FALSE(std::filesystem::exists(executable.string() + ".old"));
}

TEST_F(UpdaterCommandsTest, DownloadAndInstallAsTwoCallsAndTheOffersOwner) {
    const std::string package = package_of("9.0.0");
    publish("9.0.0", package, tool.sign_release("release", package, "9.0.0", /*legacy=*/true));
    auto running = launch(executable);
    const std::uint64_t rid = offered(*running);

    // Another window does not hold the offer.
    for (const char* label : {"quick-add", "tray"}) {
        EXPECT_EQ(call(*running, label, kService + "/desktop/" + label, "plugin:updater|download_and_install",
                       with_channel(rid).dump())
                      .error_text(),
                  "resource id " + std::to_string(rid) + " is invalid");
    }
    EXPECT_EQ(
        call(*running, "main", kToday, "plugin:updater|install", Json{{"rid", rid}}.dump()).error_text(),
        "updater: the update has not been downloaded");
    EXPECT_EQ(
        call(*running, "main", kToday, "plugin:updater|download", Json{{"rid", rid}}.dump()).error_text(),
        R"(invalid args `onEvent` for command `download`: expected a channel reference ({"__CHANNEL__": id}))");
    EXPECT_EQ(call(*running, "main", kToday, "plugin:updater|install", "{}").error_text(),
              "invalid args `rid` for command `install`: expected a resource id");

    ASSERT_TRUE(call(*running, "main", kToday, "plugin:updater|download", with_channel(rid).dump()).ok());
    EXPECT_EQ(read_file(executable), program("0.6.0"));  // downloaded, not installed
    ASSERT_TRUE(call(*running, "main", kToday, "plugin:updater|install", Json{{"rid", rid}}.dump()).ok());
    EXPECT_EQ(read_file(executable), program("9.0.0"));
    // The package went with the install.
    EXPECT_EQ(
        call(*running, "main", kToday, "plugin:updater|install", Json{{"rid", rid}}.dump()).error_text(),
        "updater: the update has not been downloaded");

    // An installed file that cannot be run: the restart is refused instead of ending the program.
    std::filesystem::permissions(executable,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    if (::access(executable.c_str(), X_OK) != 0) {  // root may run any file with an execute bit only
        headless::Answer refused = call(*running, "main", kToday, "plugin:process|restart");
        EXPECT_EQ(refused.error_text().rfind("failed to restart: " + executable.string(), 0), 0u)
            << refused.error_text();
        EXPECT_TRUE(running->backend().restarts().empty());
    }

    // Closed, the id is gone.
    ASSERT_TRUE(call(*running, "main", kToday, "plugin:resources|close", Json{{"rid", rid}}.dump()).ok());
    EXPECT_EQ(call(*running, "main", kToday, "plugin:updater|download_and_install", with_channel(rid).dump())
                  .error_text(),
              "resource id " + std::to_string(rid) + " is invalid");
}

TEST_F(UpdaterCommandsTest, RefusalsLeaveTheProgramAndTheRestartAlone) {
    const std::string package = package_of("9.0.0");

    // No newer version: null, and nothing to name.
    publish("0.6.0", package, tool.sign_release("release", package, "0.6.0"));
    {
        auto running = launch(executable);
        headless::Answer checked = call(*running, "main", kToday, "plugin:updater|check");
        ASSERT_TRUE(checked.ok()) << checked.error_text();
        EXPECT_EQ(checked.result, "null");
    }

    // A signature over other bytes: the download is refused before anything is unpacked, and the
    // restart stays on the running image.
    // A package signed for an older version offered as a newer one (a rollback by whoever serves the
    // manifest) is refused the same way.
    const std::string old_package = package_of("0.5.0");
    const struct {
        const char* label;
        std::string package;
        std::string minisig;
        const char* error_part;
    } refusals[] = {
        {"other bytes", package, tool.sign_release("release", package_of("6.6.6"), "9.0.0"),
         "signature does not match"},
        {"rollback", old_package, tool.sign_release("release", old_package, "0.5.0"),
         "signed for version 0.5.0; the offered version is 9.0.0"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.label);
        publish("9.0.0", c.package, c.minisig);
        auto running = launch(executable);
        const std::uint64_t rid = offered(*running);
        headless::Answer refused =
            call(*running, "main", kToday, "plugin:updater|download_and_install", with_channel(rid).dump());
        ASSERT_FALSE(refused.ok());
        EXPECT_NE(refused.error_text().find(c.error_part), std::string::npos) << refused.error_text();
        EXPECT_EQ(read_file(executable), program("0.6.0"));
        EXPECT_FALSE(std::filesystem::exists(executable.string() + ".old"));
        EXPECT_EQ(restart(*running), std::vector<std::filesystem::path>{std::filesystem::path()});
    }

    // A program folder that cannot be written: the check fails with the text the page looks for.
    {
        auto running = launch(install_folder.path() / "missing" / "korvane");
        headless::Answer checked = call(*running, "main", kToday, "plugin:updater|check");
        ASSERT_FALSE(checked.ok());
        EXPECT_NE(checked.error_text().find("updater"), std::string::npos);
        EXPECT_NE(checked.error_text().find("not allowed"), std::string::npos);
    }
}

}  // namespace
}  // namespace korvane::updater
