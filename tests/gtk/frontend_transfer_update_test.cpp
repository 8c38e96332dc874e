// The front end's attachment and update clients in the real engine, against the dev service:
//
//   - an image chosen in the thing view's file chooser is kept and uploaded in the background through
//     the chunked upload, shown from the chunked download of "/api/attachments/view", and exported
//     into Downloads with the same bytes (the application in this process, as the other front-end
//     walk runs it);
//   - a newer signed package is found by the update manager's silent check (the badge shows), the
//     About tab's check offers it, the dialog downloads and installs it and the program restarts into
//     it; a package with a bad signature leaves the running program (the program from a private copy
//     in a process of its own, since the install replaces its file and the restart re-executes it).
//
// The walks press keys and click with xdotool at places of the pages' fixed layout (the main window
// is 1200 x 800 at the X screen's top left corner without a window manager), and wait on what the
// service sees. Screenshots go to <build>/test-artifacts and, for the documentation, docs/images.
//
// Needs the demo configuration (the dev service's certificate trusted, the dev service as the
// updater's endpoint with the key pair scripts/test makes); otherwise the tests skip.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "gtk/dev_service_fixture.h"
#include "gtk/frontend_attachment_walk.h"
#include "gtk/frontend_walk.h"
#include "gtk/gtk_test_support.h"
#include "support/files.h"
#include "support/temp_folder.h"
#include "updater/minisign_tool.h"
#include "updater/zip_builder.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using gtk::testing::FrontEndRun;
using gtk::testing::FrontEndWalk;
using gtk::testing::run_command;
using gtk::testing::screenshot;
using gtk::testing::wait_until;

constexpr const char* kAttachmentUserName = "Attachment User";
constexpr const char* kImageName = "photo.png";

// Places in the main window, from its outer top left corner (see the file comment).
struct Place {
    int x;
    int y;
};
constexpr Place kDownloadAttachment{463, 813};
// Places on the X screen of the update walks' main window (a process of its own).
constexpr Place kSettingsButton{65, 953};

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
    std::optional<devservice::DevServiceOptions> service_options = gtk::testing::demo_service_options();
    if (!service_options) GTEST_SKIP() << "needs the demo configuration (KORVANE_DEV_TRUST_CERT)";
    service_options->auto_sign_in = kAttachmentUserName;
    auto service = devservice::DevService::start(*service_options);
    ASSERT_TRUE(service) << service.error();

    test::TempFolder home{"korvane-gtk-attachments"};
    std::filesystem::create_directories(home.path() / "Downloads");
    const std::filesystem::path image = home.path() / kImageName;
    ASSERT_EQ(run_command("convert -size 96x64 gradient:'#2563eb'-'#f59e0b' '" + image.string() + "'"), 0)
        << "ImageMagick's convert is needed";
    const std::string image_bytes = test::read_file(image);

    gtk::testing::exempt_glib_quark_array();
    FrontEndRun run_state(**service);
    FrontEndWalk walk_state;
    auto walk = [&](FrontEndWalk& walking) {
        auto step = [&]() -> bool {
            if (!(*service)->wait_for_report("desktop-login", 90s)) return walking.fail("no sign-in report");
            if (!wait_until([&] { return run_state.count(FrontEndRun::things_list) > 0; }, 60s))
                return walking.fail("no sync after the hand-over");
            if (!run_state.wait_quiet(1500ms, 30s)) return walking.fail("the first sync did not settle");

            // A thing of its own, opened in the thing view.
            if (!gtk::testing::open_new_thing(walking, run_state, "Photo of the week")) return false;
            if (!run_state.wait_quiet(1500ms, 30s)) return walking.fail("the reloaded page did not settle");
            screenshot("attachments-thing-view.png");

            // The file chooser: a path typed into its location field.
            if (!gtk::testing::choose_attachment(walking, image.string(), "attachments")) return false;
            std::optional<devservice::DevAttachments::Stored> stored;
            if (!wait_until(
                    [&] {
                        for (const auto& object : (*service)->attachments())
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
            if (!run_state.wait_quiet(1500ms, 30s)) return walking.fail("the page did not settle");
            screenshot("frontend-attachment.png");
            document("frontend-attachment.png");

            // Download: the local export into Downloads.
            walking.click("main", kDownloadAttachment.x, kDownloadAttachment.y);
            const std::filesystem::path exported = home.path() / "Downloads" / kImageName;
            if (!wait_until([&] { return std::filesystem::exists(exported); }, 30s))
                return walking.fail("nothing was exported into Downloads");
            if (test::read_file(exported) != image_bytes) walking.fail("the exported file differs");
            return true;
        };
        (void)step();
    };
    const int code = gtk::testing::run_front_end_walk(home.path(), walk, walk_state);

    EXPECT_EQ(code, 0);
    for (const std::string& failure : walk_state.failures())
        ADD_FAILURE() << failure;
}

// The update walks: the program from a private copy in a process of its own, signed in by the dev
// service, with an update published before it starts.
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
        gtk::testing::init_gtk_once();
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
    std::filesystem::path marker() const { return m_folder.path() / "new-version-ran"; }
    devservice::DevService& service() { return *m_service; }
    updater::test::MinisignTool& minisign() { return m_minisign; }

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

    // Lets the main loop run for `time` (a screenshot of a state that nothing announces).
    void settle(std::chrono::milliseconds time) {
        (void)wait([] { return false; }, time);
    }
    // Waits on the main loop (ProgramRun's child watch runs there).
    bool wait(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        return gtk::testing::spin_until(done, timeout);
    }
    // The planner's page has synced: it is past the sign-in and the hand-over.
    bool planner_synced() const {
        for (const auto& request : m_service->api_requests())
            if (FrontEndRun::things_list(request)) return true;
        return false;
    }
    // The silent check of the planner's page load: a manifest fetch after the planner synced.
    bool wait_for_silent_check() {
        if (!wait([&] { return planner_synced(); }, 120s)) return false;
        const std::size_t before = m_service->update_fetches().manifest;
        return wait([&] { return m_service->update_fetches().manifest > before; }, 30s);
    }

private:
    std::string m_skip;
    test::TempFolder m_folder{"korvane-frontend-update"};
    std::unique_ptr<devservice::DevService> m_service;
    updater::test::MinisignTool m_minisign;
};

// Clicks at a place of the X screen.
void click_screen(Place at) {
    (void)run_command("xdotool mousemove " + std::to_string(at.x) + " " + std::to_string(at.y) + " click 1");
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

    gtk::testing::ProgramRun run(update.program().string(), update.install().parent_path() / "home",
                                 {"--demo-sign-in"});
    ASSERT_TRUE(update.wait_for_silent_check()) << "no silent update check from the planner's page";
    EXPECT_EQ(update.service().update_fetches().package, 0u) << "the silent check downloaded the package";
    // The badge is drawn once the check has answered; a screenshot has nothing to wait on.
    update.settle(1s);
    screenshot("frontend-update-badge.png");

    // Settings, the About tab, its check button: the offer's dialog. The dialog gives its first tab
    // the focus; Right selects About, whose first control is the check button.
    click_screen(kSettingsButton);
    update.settle(1s);
    (void)run_command("xdotool key Right");
    update.settle(1s);
    const std::size_t manifests = update.service().update_fetches().manifest;
    (void)run_command("xdotool key Tab Return");
    ASSERT_TRUE(update.wait([&] { return update.service().update_fetches().manifest > manifests; }, 20s))
        << "the About tab's button did not check";
    update.settle(1s);
    screenshot("frontend-update-dialog.png");
    document("frontend-update-dialog.png");

    // "Update now" has the focus: download, install, restart into the new version.
    (void)run_command("xdotool key Return");
    ASSERT_TRUE(update.wait([&] { return std::filesystem::exists(update.marker()); }, 90s))
        << "the new version did not run";
    EXPECT_EQ(test::read_file(update.marker()), "99.0.0\n");
    EXPECT_EQ(update.service().update_fetches().package, 1u);
    EXPECT_EQ(run.wait_exit(30s), std::optional<int>(0));
    EXPECT_EQ(test::read_file(update.program()), script);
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

    gtk::testing::ProgramRun run(update.program().string(), update.install().parent_path() / "home",
                                 {"--demo-sign-in"});
    ASSERT_TRUE(update.wait_for_silent_check()) << "no silent update check from the planner's page";
    update.settle(1s);
    (void)run_command("xdotool key Return");
    ASSERT_TRUE(update.wait([&] { return update.service().update_fetches().package > 0; }, 30s))
        << "the dialog did not download the package";
    // The refusal is told in a notice (its text is the unit tests' to check); the screenshot keeps it.
    update.settle(1500ms);
    screenshot("frontend-update-refused.png");
    EXPECT_TRUE(run.running()) << "the program did not stay";
    EXPECT_FALSE(std::filesystem::exists(update.marker())) << "the refused package ran";
    EXPECT_TRUE(test::read_file(update.program()) == test::read_file(gtk::testing::build::kDesktopExe))
        << "the refused package was installed";
    EXPECT_FALSE(std::filesystem::exists(update.install() / "korvane.old"));
}

}  // namespace
}  // namespace korvane
