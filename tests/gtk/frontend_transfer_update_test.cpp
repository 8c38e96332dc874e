// The front end's attachment and update clients in the real engine, against the dev service, with the
// application in this process (as the other front-end walks run it):
//
//   - an image chosen in the thing view's file chooser is uploaded through the chunked upload, shown
//     from the chunked download of "/api/attachments/view", and exported into Downloads with the same
//     bytes, then shown in its folder by the file manager (a fake on the test's session bus);
//   - a newer signed package is found by the update manager's silent check (the badge shows), the
//     About tab's check offers it, the dialog downloads and installs it over a private copy of the
//     program and asks to restart into it, and the recorded restart runs the new version; a package
//     with a bad signature leaves the running program as it was.
//
// The walks click the pages' elements by name and press keys where the page has put the focus
// (page_probe.h), and wait on what the service sees. Screenshots go to <build>/test-artifacts and, for
// the documentation, docs/images.
//
// Needs the demo configuration (the dev service's certificate trusted, the dev service as the
// updater's endpoint with the key pair scripts/test makes); otherwise the tests skip.
#include <gtest/gtest.h>

#include <glib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "gtk/dev_service_fixture.h"
#include "gtk/frontend_attachment_walk.h"
#include "gtk/frontend_walk.h"
#include "gtk/gtk_test_support.h"
#include "gtk/restart_recorder.h"
#include "support/fake_file_manager.h"
#include "support/files.h"
#include "support/temp_folder.h"
#include "updater/minisign_tool.h"
#include "updater/zip_builder.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
// The walks' shared support (frontend_walk.h), by name.
using namespace gtk::testing;

constexpr const char* kAttachmentUserName = "Attachment User";
constexpr const char* kImageName = "photo.png";

// The documentation's copy of a screenshot, made only when asked for
// (KORVANE_DOCUMENT_SCREENSHOTS=1), so that a test run leaves the checkout as it was.
void document(const std::string& artifact) {
    const char* asked = std::getenv("KORVANE_DOCUMENT_SCREENSHOTS");
    const char* source = std::getenv("KORVANE_SOURCE_DIR");
    if (!asked || std::string_view(asked) != "1" || !source) return;
    const std::filesystem::path from =
        std::filesystem::path(gtk::testing::build::kTestArtifactDir) / artifact;
    std::error_code ignored;
    std::filesystem::copy_file(from, std::filesystem::path(source) / "docs" / "images" / artifact,
                               std::filesystem::copy_options::overwrite_existing, ignored);
}

TEST(DesktopProgram, TheThingViewUploadsShowsAndExportsAnAttachment) {
    std::unique_ptr<devservice::DevService> service = gtk::testing::start_demo_service(kAttachmentUserName);
    if (!service) GTEST_SKIP() << "needs the demo configuration (KORVANE_DEV_TRUST_CERT)";
    // The export's "show in folder" goes to this file manager rather than to whatever the machine
    // would open a folder with.
    auto file_manager = test::FakeFileManager::start();
    ASSERT_TRUE(file_manager) << file_manager.error();

    test::TempFolder home{"korvane-gtk-attachments"};
    std::filesystem::create_directories(home.path() / "Downloads");
    // In a folder where nothing else happens while the file chooser lists it (page_probe.h).
    const std::filesystem::path image = home.path() / "Pictures" / kImageName;
    std::filesystem::create_directories(image.parent_path());
    ASSERT_EQ(run_command("convert -size 96x64 gradient:'#2563eb'-'#f59e0b' '" + image.string() + "'"), 0)
        << "ImageMagick's convert is needed";
    const std::string image_bytes = test::read_file(image);
    const std::filesystem::path exported = home.path() / "Downloads" / kImageName;

    gtk::testing::exempt_glib_quark_array();
    FrontEndRun run_state(*service);
    auto walk = [&](FrontEndWalk& walking) {
        auto step = [&]() -> bool {
            if (!walking.ok(run_state.signed_in())) return false;
            if (!run_state.wait_quiet(1500ms, 30s)) return walking.fail("the first sync did not settle");

            // A thing of its own, opened in the thing view.
            if (!gtk::testing::open_new_thing(walking, run_state, "Photo of the week")) return false;
            if (!run_state.wait_quiet(1500ms, 30s)) return walking.fail("the reloaded page did not settle");
            walking.screenshot_after_frame("main", "attachments-thing-view.png");

            // The engine's file chooser, from the note's button.
            if (!gtk::testing::choose_attachment(walking, image, "attachments")) return false;
            std::optional<devservice::DevAttachments::Stored> stored;
            if (!wait_until(
                    [&] {
                        for (const auto& object : service->attachments())
                            if (object.reads > 0) stored = object;
                        return stored.has_value();
                    },
                    60s)) {
                screenshot("attachments-not-uploaded.png");
                return walking.fail("the attachment was not uploaded and read back");
            }
            if (stored->bytes != image_bytes) walking.fail("the stored attachment differs from the file");
            if (stored->key.rfind("things/" + gtk::testing::dev_user_id(kAttachmentUserName) + "/", 0) != 0)
                walking.fail("the attachment's key is " + stored->key);
            // Shown: the image of the block has loaded from the chunked download.
            if (!walking.ok(
                    walking.wait_for("main",
                                     "(() => { const image = document.querySelector('.attachment-block img');"
                                     " return !!image && image.complete && image.naturalWidth > 0; })()")))
                return false;
            walking.screenshot_after_frame("main", "frontend-attachment.png");
            document("frontend-attachment.png");

            // Download: the local export into Downloads, shown in its folder.
            if (!walking.ok(walking.click("main", {".attachment-block button", "下载"}))) return false;
            if (!wait_until([&] { return !(*file_manager)->shown_items().empty(); }, 30s))
                return walking.fail("the exported file was not shown in its folder");
            return true;
        };
        (void)step();
    };
    gtk::testing::expect_walk(home.path(), walk);
    ASSERT_TRUE(std::filesystem::exists(exported)) << "nothing was exported into Downloads";
    EXPECT_EQ(test::read_file(exported), image_bytes) << "the exported file differs";
    gchar* exported_uri = g_filename_to_uri(std::filesystem::canonical(exported).c_str(), nullptr, nullptr);
    EXPECT_EQ((*file_manager)->shown_items(), (std::vector<std::vector<std::string>>{{exported_uri}}));
    g_free(exported_uri);
}

// The update walks: the application in this process (as the attachment walk runs it), signed in by the
// dev service, with an update published before it starts. The file an update replaces is a private
// copy of the program, and the restart that would replace this process is recorded instead; the walk
// then runs the recorded start itself.
class FrontEndUpdate {
public:
    // Skips (answers false) without the demo build's updater set-up.
    bool set_up(const std::string& user) {
        std::optional<devservice::DevServiceOptions> options = gtk::testing::demo_service_options();
        const std::string endpoint =
            std::string("https://") + build_config::kServiceHost + "/desktop/latest.json";
        if (!options || std::string_view(gtk::testing::build::kDevUpdaterKey).empty() ||
            build_config::kUpdaterEndpoint != endpoint) {
            m_skip = "needs a demo build whose updater endpoint is " + endpoint + " (scripts/test)";
            return false;
        }
        if (!updater::test::minisign_installed()) {
            m_skip = "minisign is not installed (scripts/setup installs it)";
            return false;
        }
        options->auto_sign_in = user;
        auto service = devservice::DevService::start(*options);
        if (!service) {
            m_skip = service.error();
            return false;
        }
        m_service = std::move(*service);
        std::filesystem::copy_file(gtk::testing::build::kDevUpdaterKey, m_minisign.path("dev.key"));
        std::filesystem::create_directories(install());
        std::filesystem::copy_file(gtk::testing::build::kDesktopExe, program());
        std::filesystem::permissions(program(), static_cast<std::filesystem::perms>(0755));
        return true;
    }
    const std::string& skip_reason() const { return m_skip; }

    std::filesystem::path install() const { return m_folder.path() / "install"; }
    std::filesystem::path program() const { return install() / "korvane"; }
    std::filesystem::path home() const { return m_folder.path() / "home"; }
    std::filesystem::path marker() const { return m_folder.path() / "new-version-ran"; }
    devservice::DevService& service() { return *m_service; }
    updater::test::MinisignTool& minisign() { return m_minisign; }
    std::optional<gtk::testing::RecordedRestart> restart() const { return m_restart->get(); }

    // The new version: a script that says it ran (written aside and moved, so never seen half
    // written), with random digits that make the package arrive in several pieces.
    std::string new_version_script() const {
        std::mt19937 random(11);
        std::string padding(512 * 1024, '0');
        for (char& digit : padding)
            digit = "0123456789abcdef"[random() % 16];
        return "#!/bin/sh\necho 99.0.0 > '" + marker().string() + ".part' && mv '" + marker().string() +
               ".part' '" + marker().string() + "'\nexit 0\n# " + padding + "\n";
    }
    void publish(const std::string& package, const std::string& signature, const std::string& urgency) {
        Json manifest = {
            {"version", "99.0.0"},
            {"notes", "Attachments open faster.\nThe tray list keeps its place."},
            {"pub_date", "2026-12-01T10:00:00Z"},
            {"platforms",
             {{"linux-x86_64",
               {{"url", std::string("https://") + build_config::kServiceHost + "/desktop/update-package.zip"},
                {"signature", updater::test::base64(signature)}}}}}};
        if (!urgency.empty()) manifest["urgency"] = urgency;
        m_service->publish_update(manifest.dump(), package);
    }

    // Runs the application with `steps` (gtk::testing::expect_walk); the update replaces program() and
    // the restart is recorded.
    void walk(const std::function<void(FrontEndWalk&)>& steps) {
        gtk::testing::FrontEndStart start;
        start.options = [this](app::LaunchOptions& options) { options.executable = program(); };
        start.backend = [this](std::unique_ptr<fw::Backend> inner) -> std::unique_ptr<fw::Backend> {
            return std::make_unique<gtk::testing::RestartRecorder>(std::move(inner), m_restart);
        };
        gtk::testing::expect_walk(home(), steps, start);
    }

    // The planner's page has synced: it is past the sign-in and the hand-over.
    bool planner_synced() const {
        for (const auto& request : m_service->api_requests())
            if (FrontEndRun::things_list(request)) return true;
        return false;
    }
    // The silent check of the planner's page load: a manifest fetch after the planner synced.
    bool wait_for_silent_check() {
        if (!wait_until([&] { return planner_synced(); }, 120s)) return false;
        const std::size_t before = m_service->update_fetches().manifest;
        return wait_until([&] { return m_service->update_fetches().manifest > before; }, 30s);
    }

private:
    std::string m_skip;
    test::TempFolder m_folder{"korvane-frontend-update"};
    std::unique_ptr<devservice::DevService> m_service;
    updater::test::MinisignTool m_minisign;
    std::shared_ptr<gtk::testing::RestartRecord> m_restart = std::make_shared<gtk::testing::RestartRecord>();
};

// The update dialog's button that downloads, installs and restarts; it has the focus when the dialog
// opens.
const gtk::testing::PageElement kUpdateNow{".update-dialog button", "立即更新"};

// Runs the recorded restart as the program's restart would (the file, with the arguments the
// application was started with); answers its exit code.
int run_restart(const gtk::testing::RecordedRestart& restart) {
    std::vector<char*> argv{const_cast<char*>(restart.executable.c_str())};
    for (const std::string& arg : restart.args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    gint status = -1;
    GError* error = nullptr;
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_FILE_AND_ARGV_ZERO, nullptr, nullptr, nullptr,
                      nullptr, &status, &error)) {
        ADD_FAILURE() << "cannot run the restart: " << error->message;
        g_error_free(error);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(DesktopProgram, TheSilentCheckFindsAnUpdateThatTheDialogInstallsAndRestartsInto) {
    FrontEndUpdate update;
    if (!update.set_up("Update User")) GTEST_SKIP() << update.skip_reason();
    const std::string script = update.new_version_script();
    const std::vector<std::uint8_t> zip = updater::test::make_zip({{"korvane", script}});
    const std::string package(zip.begin(), zip.end());
    const std::string signature = update.minisign().sign_release("dev", package, "99.0.0");
    ASSERT_FALSE(signature.empty()) << "minisign did not sign the package";
    // No urgency: a hint, the badge.
    update.publish(package, signature, "");

    auto walk = [&](FrontEndWalk& walking) {
        auto step = [&]() -> bool {
            if (!update.wait_for_silent_check())
                return walking.fail("no silent update check from the planner");
            if (update.service().update_fetches().package != 0)
                walking.fail("the silent check downloaded the package");
            if (!walking.ok(walking.wait_for("main", "document.querySelector('.update-badge') !== null")))
                return false;
            walking.screenshot_after_frame("main", "frontend-update-badge.png");

            // Settings, the About tab, its check button: the offer's dialog.
            if (!walking.ok(walking.click("main", {".sidebar button", "设置"}))) return false;
            if (!walking.ok(walking.click("main", {"[role=tab]", "关于"}))) return false;
            const std::size_t manifests = update.service().update_fetches().manifest;
            if (!walking.ok(walking.click("main", {".update-check button", "检查客户端更新"}))) return false;
            if (!wait_until([&] { return update.service().update_fetches().manifest > manifests; }, 20s))
                return walking.fail("the About tab's button did not check");
            if (!walking.ok(walking.focus("main", kUpdateNow))) return false;
            walking.screenshot_after_frame("main", "frontend-update-dialog.png");
            document("frontend-update-dialog.png");

            // Return on "Update now": download, install, restart into the new version.
            (void)run_command("xdotool key Return");
            if (!wait_until([&] { return update.restart().has_value(); }, 90s))
                return walking.fail("the application did not restart");
            return true;
        };
        (void)step();
    };
    update.walk(walk);
    const std::optional<gtk::testing::RecordedRestart> restart = update.restart();
    ASSERT_TRUE(restart.has_value());
    EXPECT_EQ(restart->executable, update.program());
    EXPECT_EQ(update.service().update_fetches().package, 1u);
    EXPECT_EQ(test::read_file(update.program()), script);
    EXPECT_EQ(run_restart(*restart), 0);
    EXPECT_EQ(test::read_file(update.marker()), "99.0.0\n") << "the new version did not run";
}

TEST(DesktopProgram, AnUpdateWithABadSignatureLeavesTheRunningProgram) {
    FrontEndUpdate update;
    if (!update.set_up("Careful User")) GTEST_SKIP() << update.skip_reason();
    const std::string script = update.new_version_script();
    const std::vector<std::uint8_t> zip = updater::test::make_zip({{"korvane", script}});
    const std::string package(zip.begin(), zip.end());
    // Signed for the offered version, but by a key this build does not trust.
    ASSERT_TRUE(update.minisign().make_key("stranger"));
    const std::string signature = update.minisign().sign_release("stranger", package, "99.0.0");
    ASSERT_FALSE(signature.empty()) << "minisign did not sign the package";
    // Critical: the silent check opens the dialog at once.
    update.publish(package, signature, "critical");

    auto walk = [&](FrontEndWalk& walking) {
        auto step = [&]() -> bool {
            if (!update.wait_for_silent_check())
                return walking.fail("no silent update check from the planner");
            if (!walking.ok(walking.focus("main", kUpdateNow))) return false;
            (void)run_command("xdotool key Return");
            if (!wait_until([&] { return update.service().update_fetches().package > 0; }, 30s))
                return walking.fail("the dialog did not download the package");
            // The refusal is told in a notice (its text is the unit tests' to check), and the dialog
            // offers the update again.
            if (!walking.ok(
                    walking.wait_for("main", "document.querySelector('.toast[role=alert]') !== null")))
                return false;
            if (!walking.ok(walking.wait_for("main",
                                             "(() => { const b = Array.from(document.querySelectorAll("
                                             "'.update-dialog button')).find((e) => e.textContent.trim() "
                                             "=== '立即更新'); return !!b && !b.disabled; })()")))
                return false;
            walking.screenshot_after_frame("main", "frontend-update-refused.png");
            return true;
        };
        (void)step();
    };
    update.walk(walk);
    EXPECT_FALSE(update.restart().has_value()) << "the application restarted";
    EXPECT_FALSE(std::filesystem::exists(update.marker())) << "the refused package ran";
    EXPECT_TRUE(test::read_file(update.program()) == test::read_file(gtk::testing::build::kDesktopExe))
        << "the refused package was installed";
    EXPECT_FALSE(std::filesystem::exists(update.install() / "korvane.old"));
}

}  // namespace
}  // namespace korvane
