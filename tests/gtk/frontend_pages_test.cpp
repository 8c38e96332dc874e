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
//   second start: (the program, signed in again from the landing page's state) the tray panel
//                 still shows "Personal": a thing typed into it lands in that list.
//
// What the pages do is seen at the service (its request log) and in the windows; screenshots go to
// <build>/test-artifacts (docs/images/ holds copies). Needs the demo configuration; in a product
// configuration it skips.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/application.h"
#include "assets/asset_provider.h"
#include "assets/host_dist_table.h"
#include "assets/local_origin.h"
#include "demo_sign_in.h"
#include "desktop/identity_broadcast.h"
#include "desktop/window_labels.h"
#include "dev_things.h"
#include "framework/app_core.h"
#include "framework/gtk/gtk_backend.h"
#include "gtk/dev_service_fixture.h"
#include "gtk/frontend_pages_support.h"
#include "integrations/hook_script.h"
#include "support/temp_folder.h"

namespace korvane {
namespace {

namespace pages_walk = gtk::testing::pages;
using namespace std::chrono_literals;

constexpr const char* kPagesUserName = "Window Pages User";
constexpr const char* kQuickAddTitle = "Milk from quick add";
constexpr const char* kTrayTitle = "Typed in the tray";

// One start of the application on `home`; `walk` runs on a thread of its own with the running
// application, and the application ends when it returns. Answers the exit code and adds the walk's
// failures.
class PagesProgram {
public:
    PagesProgram(const std::filesystem::path& home, std::vector<std::string>& failures)
        : m_home(home), m_failures(failures) {}

    using Walk = std::function<void(PagesProgram&)>;

    int run(const Walk& walk) {
        app::LaunchOptions options = app::default_launch_options({gtk::testing::build::kDesktopExe});
        const std::string home_text = m_home.string();
        options.env = [home_text](const std::string& name) -> std::optional<std::string> {
            if (name == "HOME") return home_text;
            return std::nullopt;
        };
        options.net.ca_bundle_path = build_config::kDevTrustCert;
        options.net.proxy = net::ProxyPolicy::Direct;
        options.on_built = [this](const fw::App& built) {
            std::lock_guard lock(m_mutex);
            m_app = built;
        };
        options.on_run_event = [this](fw::App& running, const fw::RunEvent& event) {
            if (event.kind != fw::RunEventKind::Ready) return;
            if (Result<void> entered = demo::enter_local_entry_demo(running); !entered) {
                fail("enter: " + entered.error());
                running.exit(1);
            }
        };
        std::atomic<bool> ended{false};
        std::thread walker([&] {
            walk(*this);
            std::lock_guard lock(m_mutex);
            if (!ended && m_app) m_app->exit(0);
        });
        const int code = app::run_application(demo::with_sign_in_opener(gtk::make_gtk_backend()), options);
        {
            std::lock_guard lock(m_mutex);
            ended = true;
            m_app.reset();
        }
        walker.join();
        return code;
    }

    bool fail(const std::string& what) {
        std::fprintf(stderr, "[walk] %s\n", what.c_str());
        std::lock_guard lock(m_mutex);
        m_failures.push_back(what);
        return false;
    }
    std::optional<fw::App> app() {
        std::lock_guard lock(m_mutex);
        return m_app;
    }
    std::optional<fw::WindowHandle> window(const char* label) {
        std::optional<fw::App> running = app();
        if (!running) return std::nullopt;
        return running->get_webview_window(label);
    }
    bool visible(const char* label) {
        std::optional<fw::WindowHandle> found = window(label);
        if (!found) return false;
        Result<bool> shown = found->is_visible();
        return shown && *shown;
    }
    std::string path(const char* label) {
        std::optional<fw::WindowHandle> found = window(label);
        if (!found) return "";
        Result<Url> url = found->url();
        return url ? url->pathname() + url->search() : "";
    }
    // Clicks at (`x`, `y`) of the window's outer frame.
    void click(const char* label, int x, int y) {
        std::optional<fw::WindowHandle> found = window(label);
        if (!found) return;
        Result<fw::PhysicalPosition<int32_t>> at = found->outer_position();
        if (!at) return;
        (void)pages_walk::shell("xdotool mousemove " + std::to_string(at->x + x) + " " +
                                std::to_string(at->y + y) + " click 1");
    }

private:
    std::filesystem::path m_home;
    std::vector<std::string>& m_failures;
    std::mutex m_mutex;  // the handle is set on the loop's thread and used by the walker
    std::optional<fw::App> m_app;
};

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
    std::optional<devservice::DevServiceOptions> service_options = gtk::testing::demo_service_options();
    if (!service_options) GTEST_SKIP() << "needs the demo configuration (KORVANE_DEV_TRUST_CERT)";
    service_options->auto_sign_in = kPagesUserName;
    auto service = devservice::DevService::start(*service_options);
    ASSERT_TRUE(service) << service.error();
    const std::string user = pages_walk::dev_user_id(kPagesUserName);
    const pages_walk::RequestLog log(**service);
    auto lists = [&] { return log.count(pages_walk::RequestLog::things_list); };

    test::TempFolder home{"korvane-gtk-pages"};
    gtk::testing::use_private_home(home.path());
    // Neither global shortcut has a default: the user sets them (here in the settings file).
    const std::filesystem::path config = home.path() / ".config" / build_config::kIdentifier;
    std::filesystem::create_directories(config);
    std::ofstream(config / "desktop-settings.json")
        << R"({"quick_add_shortcut": "CmdOrCtrl+Shift+K", "tray_shortcut": "CmdOrCtrl+Shift+L"})";

    std::vector<std::string> failures;
    std::string personal_list;

    // Signs in (the login window signs in by itself) and waits for the planner's first sync.
    auto signed_in = [&](PagesProgram& program, std::size_t sign_ins) {
        if (!pages_walk::wait_until([&] { return (*service)->reports().size() >= sign_ins && lists() > 0; },
                                    90s))
            return program.fail("no sign-in and sync");
        const std::size_t synced = lists();
        if (!pages_walk::wait_until([&] { return program.path("main") == "/today" && lists() >= synced; },
                                    60s))
            return program.fail("the main window shows " + program.path("main"));
        if (!log.wait_quiet(1500ms, 30s)) return program.fail("the first sync did not settle");
        return true;
    };
    // Without a window manager nothing gives the keyboard focus back when a pop-over hides, and with
    // the focus on no window the X server drops key presses, global shortcuts included: the walk
    // focuses the main window as a window manager would.
    auto focus_main = [&](PagesProgram& program) {
        if (std::optional<fw::WindowHandle> main = program.window("main")) (void)main->set_focus();
        std::this_thread::sleep_for(200ms);
    };
    // Shows a pop-over by its shortcut and waits for its page to sync.
    auto show_by_shortcut = [&](PagesProgram& program, const char* label, const char* keys) {
        focus_main(program);
        const std::size_t before = lists();
        (void)pages_walk::shell(std::string("xdotool key ") + keys);
        if (!pages_walk::wait_until([&] { return program.visible(label); }, 20s))
            return program.fail(std::string(keys) + " did not show " + label);
        (void)pages_walk::wait_until([&] { return lists() > before; }, 30s);
        return log.wait_quiet(1s, 30s) || program.fail(std::string(label) + "'s sync did not settle");
    };

    PagesProgram first(home.path(), failures);
    const int first_code = first.run([&](PagesProgram& program) {
        if (!signed_in(program, 1)) return;

        // Quick add: the shortcut shows the pop-over and Escape hides it; shown again, typed text and
        // Enter make a thing.
        std::optional<fw::WindowHandle> main = program.window("main");
        if (!main) return (void)program.fail("no main window");
        const std::uint64_t generation = main->core()->page_generation();
        if (!show_by_shortcut(program, desktop::kQuickAddWindowLabel, "ctrl+shift+k")) return;
        (void)pages_walk::shell("xdotool key Escape");
        if (!pages_walk::wait_until([&] { return !program.visible(desktop::kQuickAddWindowLabel); }, 10s))
            program.fail("Escape did not hide the pop-over");
        focus_main(program);
        (void)pages_walk::shell("xdotool key ctrl+shift+k");
        if (!pages_walk::wait_until([&] { return program.visible(desktop::kQuickAddWindowLabel); }, 20s))
            return (void)program.fail("the pop-over did not show again");
        std::this_thread::sleep_for(500ms);  // its page resets on "quick-add:shown"
        (void)pages_walk::shell(std::string("xdotool type --delay 30 '") + kQuickAddTitle + "'");
        pages_walk::screenshot("frontend-quick-add.png");
        (void)pages_walk::shell("xdotool key Return");
        // The pop-over's own sync sends the thing, and so does the main window once it has taken the
        // pop-over's announcement into its local things (a thing it got from the service's sync would
        // count as sent already).
        if (!pages_walk::wait_until([&] { return log.upserts_with(kQuickAddTitle) >= 2; }, 30s))
            program.fail("the main window did not take the quick-added thing: " +
                         std::to_string(log.upserts_with(kQuickAddTitle)) + " upserts");
        if (!pages_walk::wait_until([&] { return !program.visible(desktop::kQuickAddWindowLabel); }, 10s))
            program.fail("Enter did not hide the pop-over");
        if (main->core()->page_generation() != generation) program.fail("the main window was reloaded");
        (void)log.wait_quiet(1500ms, 30s);
        pages_walk::screenshot("frontend-quick-add-in-today.png");

        // A thing in the list "Personal", made at the service as another device would.
        pages_walk::DevClient client(kPagesUserName);
        const std::optional<Json> answer = client.call("lists.list", nullptr);
        if (answer && (*answer)["lists"].is_array())
            for (const Json& list : (*answer)["lists"])
                if (list.value("name", "") == "Personal") personal_list = list.value("id", "");
        if (personal_list.empty()) return (void)program.fail("no list Personal at the service");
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
            return (void)program.fail("the service did not take the errand");
        (void)pages_walk::wait_until([&] { return lists() > before_errand; }, 20s);

        // The tray panel: its title opens the switcher, whose fifth row after "all tasks" is
        // "Personal" (all tasks, inbox, the folder, its list, Personal).
        if (!show_by_shortcut(program, desktop::kTrayWindowLabel, "ctrl+shift+l")) return;
        program.click(desktop::kTrayWindowLabel, 40, 28);
        (void)pages_walk::shell("xdotool key Tab Tab Tab Tab Tab Return");
        (void)log.wait_quiet(1s, 10s);
        pages_walk::screenshot("frontend-tray.png");
        if (std::optional<fw::WindowHandle> tray = program.window(desktop::kTrayWindowLabel))
            (void)tray->hide();

        // The native settings menu opens the main window's settings on the tab it names.
        if (std::optional<fw::WindowHandle> main_window = program.window("main")) {
            (void)main_window->emit("menu:open-settings", Json{{"tab", "reminders"}});
            focus_main(program);
            std::this_thread::sleep_for(1500ms);
            pages_walk::screenshot("frontend-settings-reminders.png");
            // The dialog gives the selected tab the focus: Right selects the next tab, shortcuts.
            (void)pages_walk::shell("xdotool key Right");
            std::this_thread::sleep_for(1500ms);
            pages_walk::screenshot("frontend-settings-shortcuts.png");
            // Recording: Tab reaches the quick-add row's keys and Return presses them, then
            // Control+Alt+J, which the native side registers in place of the old shortcut and stores.
            (void)pages_walk::shell("xdotool key Tab Return");
            std::this_thread::sleep_for(300ms);
            (void)pages_walk::shell("xdotool key ctrl+alt+j");
            const std::filesystem::path settings_file = config / "desktop-settings.json";
            auto stored = [&] {
                std::ifstream in(settings_file);
                return std::string(std::istreambuf_iterator<char>(in), {});
            };
            if (!pages_walk::wait_until(
                    [&] { return stored().find("\"CmdOrCtrl+Alt+J\"") != std::string::npos; }, 10s))
                program.fail("the recorded shortcut was not stored: " + stored());
            focus_main(program);
            (void)pages_walk::shell("xdotool key ctrl+alt+j");
            if (!pages_walk::wait_until([&] { return program.visible(desktop::kQuickAddWindowLabel); }, 20s))
                program.fail("the recorded shortcut does not show quick add");
            (void)pages_walk::shell("xdotool key Escape");
            (void)pages_walk::wait_until([&] { return !program.visible(desktop::kQuickAddWindowLabel); },
                                         10s);
        }

        // A revocation: every window saves and shows the sign-in landing page.
        if (std::optional<fw::App> running = program.app()) desktop::broadcast_identity_revoked(*running);
        if (!pages_walk::wait_until(
                [&] { return program.app() && desktop::identity_flush_complete(*program.app()); }, 30s))
            return (void)program.fail("not every window reported its flush after the revocation");
        std::this_thread::sleep_for(1s);  // the landing page paints after its flush report
        pages_walk::screenshot("frontend-landing.png");
    });
    EXPECT_EQ(first_code, 0);

    // The second start is the program itself, on the same profile. The first start's instance lock
    // and socket stay with this process until it ends, so the program gets a runtime folder of its own,
    // as a new login session would give it.
    const std::filesystem::path second_runtime = home.path() / "run-2";
    std::filesystem::create_directories(second_runtime);
    std::filesystem::permissions(second_runtime, std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", second_runtime.c_str(), 1);
    const std::size_t sign_ins = (*service)->reports().size();
    const std::size_t lists_before_restart = lists();
    const std::size_t requests_before_restart = log.size();
    {
        gtk::testing::ProgramRun program(gtk::testing::build::kDesktopExe, home.path(), {"--demo-sign-in"},
                                         gtk::testing::kHomeFolderVariables,
                                         home.path() / "second-start.txt");
        auto spin = [&](const std::function<bool()>& done, std::chrono::milliseconds timeout) {
            return gtk::testing::spin_until(done, timeout);
        };
        if (!spin([&] { return (*service)->reports().size() > sign_ins && lists() > lists_before_restart; },
                  90s)) {
            pages_walk::screenshot("frontend-second-start-failed.png");
            std::ifstream errors(home.path() / "second-start.txt");
            std::string arrived;
            const auto requests = (*service)->api_requests();
            for (std::size_t i = requests_before_restart; i < requests.size(); ++i)
                arrived += " " + requests[i].method + " " + requests[i].path;
            ADD_FAILURE() << "the second start did not sign in and sync (running: " << program.running()
                          << ", reports " << (*service)->reports().size() << " after " << sign_ins
                          << ", lists " << lists() << " after " << lists_before_restart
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

    for (const std::string& failure : failures)
        ADD_FAILURE() << failure;
}

}  // namespace
}  // namespace korvane
