// The front end's window pages in the real engine: the application (as the program assembles it, on
// the GTK backend, in this process) with the front end from the asset table, against the dev service,
// started twice on one profile.
//
//   first start:  the sign-in and hand-over into "/today"; the quick-add shortcut (keys through
//                 xdotool) opens the pop-over, typed text and Enter make a thing that the main window
//                 takes from the pop-over's announcement (it then syncs the thing itself) while the
//                 pop-over hides, and Escape hides a second showing; the tray shortcut opens the tray
//                 panel, whose list switcher picks the list "Personal"; the settings menu opens
//                 the reminders tab, and a shortcut recorded on the shortcuts tab is stored and works;
//                 a revocation then shows every window's landing page;
//   second start: (the program, whose host is still bound to the account, so it starts in the
//                 planner) the tray panel still shows "Personal": a thing typed into it lands in
//                 that list.
//
// What the pages do is seen at the service (its request log) and in the windows, whose elements the
// walk clicks by name and whose focus it waits for (page_probe.h); screenshots go to
// <build>/test-artifacts (docs/images/ holds copies). Needs the demo configuration; in a product
// configuration it skips.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "assets/asset_provider.h"
#include "assets/host_dist_table.h"
#include "assets/local_origin.h"
#include "desktop/identity_broadcast.h"
#include "desktop/window_labels.h"
#include "dev_things.h"
#include "gtk/dev_service_fixture.h"
#include "gtk/frontend_pages_support.h"
#include "gtk/frontend_walk.h"
#include "integrations/hook_script.h"
#include "support/temp_folder.h"

namespace korvane {
namespace {

namespace pages_walk = gtk::testing::pages;
using namespace std::chrono_literals;

// The walks' shared support (frontend_walk.h), by name.
using namespace gtk::testing;

constexpr const char* kPagesUserName = "Window Pages User";
constexpr const char* kQuickAddTitle = "Milk from quick add";
constexpr const char* kTrayTitle = "Typed in the tray";
// The elements the walk presses (page_probe.h).
const PageElement kTrayTitleButton{".tray-title", ""};
const PageElement kShortcutsTab{"[role=tab]", "快捷键"};
const PageElement kQuickAddKeys{"[data-shortcut=get_quick_add_shortcut] .shortcut-keys", ""};

// The manual connection path serves the very hook script that the program installs.
TEST(DesktopProgram, TheConnectFolderServesTheHookScriptTheProgramInstalls) {
    const assets::AssetProvider provider(assets::host_dist_asset_table());
    if (!provider.get(assets::asset_key_for_path("/index.html")))
        GTEST_SKIP() << "this build embeds no front end";
    const std::optional<std::vector<std::uint8_t>> served =
        provider.get(assets::asset_key_for_path("/connect/korvane-hook.sh"));
    ASSERT_TRUE(served.has_value());
    const std::string_view native = integrations::hook_script_text();
    EXPECT_EQ(std::string(served->begin(), served->end()), std::string(native));
    for (const char* script : {"/connect/install.sh", "/connect/uninstall.sh"}) {
        const std::optional<std::vector<std::uint8_t>> bytes =
            provider.get(assets::asset_key_for_path(script));
        ASSERT_TRUE(bytes.has_value()) << script;
        EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 10), "#!/bin/sh\n") << script;
    }
}

TEST(DesktopProgram, TheWindowPagesAddFromAnywhereAndTheTrayKeepsItsListAcrossARestart) {
    std::unique_ptr<devservice::DevService> service = gtk::testing::start_demo_service(kPagesUserName);
    if (!service) GTEST_SKIP() << "needs the demo configuration (KORVANE_DEV_TRUST_CERT)";
    const std::string user = pages_walk::dev_user_id(kPagesUserName);
    const pages_walk::RequestLog log(*service);
    auto lists = [&] { return log.count(pages_walk::RequestLog::things_list); };

    test::TempFolder home{"korvane-gtk-pages"};
    gtk::testing::PrivateHome private_home(home.path());
    // Neither global shortcut has a default: the user sets them (here in the settings file).
    const std::filesystem::path config = home.path() / ".config" / build_config::kIdentifier;
    std::filesystem::create_directories(config);
    std::ofstream(config / "desktop-settings.json")
        << R"({"quick_add_shortcut": "CmdOrCtrl+Shift+K", "tray_shortcut": "CmdOrCtrl+Shift+L"})";

    std::string personal_list;

    // Signs in (the login window signs in by itself) and waits for the planner's first sync.
    auto signed_in = [&](FrontEndWalk& walking, std::size_t sign_ins) {
        if (!pages_walk::wait_until([&] { return service->sign_ins() >= sign_ins && lists() > 0; }, 90s))
            return walking.fail("no sign-in and sync");
        const std::size_t synced = lists();
        if (!pages_walk::wait_until(
                [&] { return walking.window_path("main") == "/today" && lists() >= synced; }, 60s))
            return walking.fail("the main window shows " + walking.window_path("main"));
        if (!log.wait_quiet(1500ms, 30s)) return walking.fail("the first sync did not settle");
        return true;
    };
    // Shows a pop-over by its shortcut (pressed with the main window focused, see FrontEndWalk::focus)
    // and waits for its page to sync.
    auto show_by_shortcut = [&](FrontEndWalk& walking, const char* label, const char* keys) {
        if (!walking.ok(walking.focus("main"))) return false;
        const std::size_t before = lists();
        (void)pages_walk::shell(std::string("xdotool key ") + keys);
        if (!pages_walk::wait_until([&] { return walking.visible(label); }, 20s))
            return walking.fail(std::string(keys) + " did not show " + label);
        (void)pages_walk::wait_until([&] { return lists() > before; }, 30s);
        return log.wait_quiet(1s, 30s) || walking.fail(std::string(label) + "'s sync did not settle");
    };

    // The first start's application, which holds the global shortcuts' key grabs, is let go of when
    // its walk returns.
    gtk::testing::expect_walk(home.path(), [&](FrontEndWalk& walking) {
        if (!signed_in(walking, 1)) return;

        // Quick add: the shortcut shows the pop-over and Escape hides it; shown again, typed text and
        // Enter make a thing.
        std::optional<fw::WindowHandle> main = walking.window("main");
        if (!main) return (void)walking.fail("no main window");
        const std::uint64_t generation = main->core()->page_generation();
        if (!show_by_shortcut(walking, desktop::kQuickAddWindowLabel, "ctrl+shift+k")) return;
        (void)pages_walk::shell("xdotool key Escape");
        if (!pages_walk::wait_until([&] { return !walking.visible(desktop::kQuickAddWindowLabel); }, 10s))
            walking.fail("Escape did not hide the pop-over");
        if (!walking.ok(walking.focus("main"))) return;
        (void)pages_walk::shell("xdotool key ctrl+shift+k");
        if (!pages_walk::wait_until([&] { return walking.visible(desktop::kQuickAddWindowLabel); }, 20s))
            return (void)walking.fail("the pop-over did not show again");
        // Its page resets on "quick-add:shown", which the native side sends in the same turn of the
        // main loop that shows the window, so the probe reaches the page after it: once the input has
        // the focus and is empty, the reset is behind it. The typed text is checked before Enter.
        if (!walking.ok(walking.wait_for(desktop::kQuickAddWindowLabel,
                                         "document.hasFocus() && document.activeElement && "
                                         "document.activeElement.matches('.quick-add-input') && "
                                         "document.activeElement.value === ''")))
            return;
        (void)pages_walk::shell(std::string("xdotool type --delay 30 '") + kQuickAddTitle + "'");
        if (!walking.ok(walking.wait_for(
                desktop::kQuickAddWindowLabel,
                "document.querySelector('.quick-add-input').value === " + script_string(kQuickAddTitle))))
            return;
        walking.screenshot_after_frame(desktop::kQuickAddWindowLabel, "frontend-quick-add.png");
        (void)pages_walk::shell("xdotool key Return");
        // The pop-over's own sync sends the thing, and so does the main window once it has taken the
        // pop-over's announcement into its local things (a thing it got from the service's sync would
        // count as sent already).
        if (!pages_walk::wait_until([&] { return log.upserts_with(kQuickAddTitle) >= 2; }, 30s))
            walking.fail("the main window did not take the quick-added thing: " +
                         std::to_string(log.upserts_with(kQuickAddTitle)) + " upserts");
        if (!pages_walk::wait_until([&] { return !walking.visible(desktop::kQuickAddWindowLabel); }, 10s))
            walking.fail("Enter did not hide the pop-over");
        if (main->core()->page_generation() != generation) walking.fail("the main window was reloaded");
        (void)log.wait_quiet(1500ms, 30s);
        walking.screenshot_after_frame("main", "frontend-quick-add-in-today.png");

        // A thing in the list "Personal", made at the service as another device would.
        pages_walk::DevClient client(kPagesUserName);
        const std::optional<Json> answer = client.call("lists.list", nullptr);
        if (answer && (*answer)["lists"].is_array())
            for (const Json& list : (*answer)["lists"])
                if (list.value("name", "") == "Personal") personal_list = list.value("id", "");
        if (personal_list.empty()) return (void)walking.fail("no list Personal at the service");
        const std::size_t before_errand = lists();
        const Json errand{{"id", "0123456789abcdef0123456789abcdef"},
                          {"ownerId", user},
                          {"kind", "task"},
                          {"role", nullptr},
                          {"source", nullptr},
                          {"title", "Personal errand"},
                          {"note", ""},
                          {"attachments", Json::array()},
                          {"listId", personal_list},
                          {"tags", Json::array()},
                          {"doAt", devservice::today()},
                          {"reminderRules", Json::array()},
                          {"completedAt", nullptr},
                          {"position", 50},
                          {"createdAt", "2026-01-01T00:00:00.000Z"},
                          {"updatedAt", "2026-01-01T00:00:00.000Z"},
                          {"revision", 1}};
        if (!client.call("things.upsert", Json{{"things", Json::array({errand})}}))
            return (void)walking.fail("the service did not take the errand");
        (void)pages_walk::wait_until([&] { return lists() > before_errand; }, 20s);

        // The tray panel: its title opens the list switcher, whose row "Personal" picks that list.
        if (!show_by_shortcut(walking, desktop::kTrayWindowLabel, "ctrl+shift+l")) return;
        if (!walking.ok(walking.click(desktop::kTrayWindowLabel, kTrayTitleButton))) return;
        if (!walking.ok(walking.click(desktop::kTrayWindowLabel, {".tray-switcher button", "Personal"})))
            return;
        if (!walking.ok(
                walking.wait_for(desktop::kTrayWindowLabel,
                                 "document.querySelector('[data-page=tray]').dataset.selectedList === " +
                                     script_string(personal_list))))
            return;
        (void)log.wait_quiet(1s, 10s);
        walking.screenshot_after_frame(desktop::kTrayWindowLabel, "frontend-tray.png");
        if (std::optional<fw::WindowHandle> tray = walking.window(desktop::kTrayWindowLabel))
            (void)tray->hide();

        // The native settings menu opens the main window's settings on the tab it names.
        if (std::optional<fw::WindowHandle> main_window = walking.window("main")) {
            (void)main_window->emit("menu:open-settings", Json{{"tab", "reminders"}});
            if (!walking.ok(walking.focus("main"))) return;
            if (!walking.ok(walking.wait_for("main",
                                             "document.querySelector('.settings-dialog[data-settings-tab="
                                             "reminders] .reminders-tab') "
                                             "!== null")))
                return;
            walking.screenshot_after_frame("main", "frontend-settings-reminders.png");
            if (!walking.ok(walking.click("main", kShortcutsTab))) return;
            // Recording: a click on the quick-add row's keys once the row has read the stored
            // shortcut, then Control+Alt+J, which the native side registers in place of the old
            // shortcut and stores.
            if (!walking.ok(
                    walking.wait_for("main",
                                     "document.querySelector('[data-shortcut=get_quick_add_shortcut]')"
                                     "?.getAttribute('aria-busy') === 'false'")))
                return;
            walking.screenshot_after_frame("main", "frontend-settings-shortcuts.png");
            if (!walking.ok(walking.click("main", kQuickAddKeys))) return;
            if (!walking.ok(walking.wait_for("main",
                                             "document.hasFocus() && "
                                             "document.querySelector('[data-shortcut=get_quick_add_shortcut] "
                                             ".shortcut-keys').getAttribute('aria-pressed') === 'true'")))
                return;
            (void)pages_walk::shell("xdotool key ctrl+alt+j");
            const std::filesystem::path settings_file = config / "desktop-settings.json";
            auto stored = [&] {
                std::ifstream in(settings_file);
                return std::string(std::istreambuf_iterator<char>(in), {});
            };
            if (!pages_walk::wait_until(
                    [&] { return stored().find("\"CmdOrCtrl+Alt+J\"") != std::string::npos; }, 10s))
                walking.fail("the recorded shortcut was not stored: " + stored());
            if (!walking.ok(walking.focus("main"))) return;
            (void)pages_walk::shell("xdotool key ctrl+alt+j");
            if (!pages_walk::wait_until([&] { return walking.visible(desktop::kQuickAddWindowLabel); }, 20s))
                walking.fail("the recorded shortcut does not show quick add");
            (void)pages_walk::shell("xdotool key Escape");
            (void)pages_walk::wait_until([&] { return !walking.visible(desktop::kQuickAddWindowLabel); },
                                         10s);
        }

        // A revocation: every window saves and shows the sign-in landing page.
        if (std::optional<fw::App> running = walking.app()) desktop::broadcast_identity_revoked(*running);
        if (!pages_walk::wait_until(
                [&] { return walking.app() && desktop::identity_flush_complete(*walking.app()); }, 30s))
            return (void)walking.fail("not every window reported its flush after the revocation");
        // The landing page renders after its flush report.
        if (!walking.ok(walking.wait_for("main", "document.querySelector('.landing button') !== null")))
            return;
        walking.screenshot_after_frame("main", "frontend-landing.png");
    });

    // The second start is the program itself, on the same profile. The first start's instance lock
    // and socket stay with this process until it ends, so the program gets a runtime folder of its own,
    // as a new login session would give it.
    const std::filesystem::path second_runtime = home.path() / "run-2";
    std::filesystem::create_directories(second_runtime);
    std::filesystem::permissions(second_runtime, std::filesystem::perms::owner_all);
    gtk::testing::ScopedEnv second_runtime_folder("XDG_RUNTIME_DIR", second_runtime.string());
    const std::size_t lists_before_restart = lists();
    const std::size_t requests_before_restart = log.size();
    {
        gtk::testing::ProgramRun program(gtk::testing::build::kDesktopExe, home.path(), {"--demo-sign-in"},
                                         gtk::testing::kHomeFolderVariables,
                                         home.path() / "second-start.txt");
        auto spin = [&](const std::function<bool()>& done, std::chrono::milliseconds timeout) {
            return gtk::testing::spin_until(done, timeout);
        };
        if (!spin([&] { return lists() > lists_before_restart; }, 90s)) {
            pages_walk::screenshot("frontend-second-start-failed.png");
            std::ifstream errors(home.path() / "second-start.txt");
            std::string arrived;
            const auto requests = service->api_requests();
            for (std::size_t i = requests_before_restart; i < requests.size(); ++i)
                arrived += " " + requests[i].method + " " + requests[i].path;
            ADD_FAILURE() << "the second start did not sync (running: " << program.running() << ", lists "
                          << lists() << " after " << lists_before_restart
                          << "): " << std::string(std::istreambuf_iterator<char>(errors), {})
                          << "\nrequests:" << arrived;
        } else {
            (void)log.wait_quiet(1500ms, 30s);
            const std::size_t before_tray = lists();
            (void)pages_walk::shell("xdotool key ctrl+shift+l");
            if (!spin([&] { return lists() > before_tray; }, 30s))
                ADD_FAILURE() << "the tray did not show and sync";
            (void)log.wait_quiet(1500ms, 30s);
            pages_walk::screenshot("frontend-tray-after-restart.png");
            // The panel's quick input (after its title) adds to the list it shows.
            (void)pages_walk::shell(std::string("xdotool key Tab Tab && xdotool type --delay 30 '") +
                                    kTrayTitle + "' && xdotool key Return");
            if (!spin([&] { return log.upserts_with(kTrayTitle) >= 1; }, 30s)) {
                ADD_FAILURE() << "the thing typed into the tray did not reach the service";
            } else {
                const std::optional<devservice::DevRequest> upsert = log.last_upsert_with(kTrayTitle);
                EXPECT_NE(upsert->body.find("\"listId\":\"" + personal_list + "\""), std::string::npos)
                    << "after the restart the tray did not add to Personal: " << upsert->body;
            }
        }
        program.end();
    }
}

}  // namespace
}  // namespace korvane
