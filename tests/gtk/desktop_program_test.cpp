// The desktop program `korvane` as a person runs it, against the dev service on loopback and a fake
// tray host (StatusNotifierWatcher) on the test's private session bus. The pages of the dev service
// call the shell's commands and report the answers to the service; the tests read them there.
//
// Needs the demo configuration (service host on loopback, the dev service's certificate trusted);
// in a product configuration the tests skip.
#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "framework/gtk/status_notifier.h"
#include "gtk/build_paths.h"
#include "gtk/dev_service_fixture.h"
#include "korvane/build_config.h"
#include "support/fake_notification_server.h"
#include "support/files.h"
#include "support/temp_folder.h"

namespace korvane {
namespace {

using gtk::testing::spin_until;
using test::FakeWatcher;
using namespace std::chrono_literals;

// One run of the program with a private home folder; ended (SIGTERM) by the destructor. With
// `stderr_file`, its error stream goes there.
class Program : public gtk::testing::ProgramRun {
public:
    Program(const std::filesystem::path& home, const std::vector<std::string>& args,
            const std::optional<std::filesystem::path>& stderr_file = std::nullopt)
        : ProgramRun(gtk::testing::build::kDesktopExe, home, args, gtk::testing::kHomeFolderVariables,
                     stderr_file) {}
};

// Writes the whole screen (the test's own X server) as a PNG artifact.
void write_snapshot(const std::string& name) {
    const std::filesystem::path dir = gtk::testing::build::kTestArtifactDir;
    std::filesystem::create_directories(dir);
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot =
        gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    ASSERT_NE(shot, nullptr);
    EXPECT_TRUE(gdk_pixbuf_save(shot, (dir / name).c_str(), "png", nullptr, nullptr));
    g_object_unref(shot);
}

// Calls `method` on the tray item `name` as a tray host would, waiting for the answer; its error, if any.
std::optional<std::string> call_tray_item(GDBusConnection* bus, const std::string& name, const char* path,
                                          const char* interface, const char* method, GVariant* parameters) {
    struct Call {
        bool done = false;
        std::optional<std::string> error;
    } call;
    g_dbus_connection_call(
        bus, name.c_str(), path, interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* c = static_cast<Call*>(data);
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (reply != nullptr) g_variant_unref(reply);
            if (error != nullptr) c->error = error->message;
            g_clear_error(&error);
            c->done = true;
        },
        &call);
    if (!spin_until([&] { return call.done; })) return "no answer";
    return call.error;
}

class DesktopProgram : public gtk::testing::DevServiceTest {
protected:
    std::optional<Json> report_of(const std::string& page, std::chrono::milliseconds timeout = 90s) {
        return gtk::testing::report_of(*m_service, page, timeout);
    }

    test::TempFolder m_home{"korvane-gtk"};
};

TEST_F(DesktopProgram, MainWindowLoadsTodayWhoseCommandsAnswerAndAForeignFrameGetsNothing) {
    Program program(m_home.path(), {});
    const std::optional<Json> today = report_of("today");
    ASSERT_TRUE(today.has_value()) << "no report from /today";
    SCOPED_TRACE(today->dump(2));
    EXPECT_TRUE(today->at("desktop").get<bool>());
    const Json& results = today->at("results");
    for (const char* command : {"desktop_get_preferences", "desktop_get_environment",
                                "get_quick_add_shortcut", "get_tray_shortcut"}) {
        SCOPED_TRACE(command);
        EXPECT_TRUE(results.at(command).at("ok").get<bool>());
    }
    EXPECT_EQ(results["desktop_get_environment"]["value"]["effectiveUrl"],
              std::string("https://") + build_config::kServiceHost);

    const Json& frame = today->at("foreignFrame");
    EXPECT_FALSE(frame.contains("timedOut"));
    EXPECT_EQ(frame.value("ownApi", ""), "undefined");
    EXPECT_NE(frame.value("parentApi", ""), "answered");
    EXPECT_NE(frame.value("parentEvent", ""), "dispatched");
    EXPECT_NE(frame.value("handler", ""), "posted");

    ASSERT_TRUE(spin_until([&] { return program.has_visible_window(); }, 30s));
    write_snapshot("desktop-main-window.png");
}

// Without a tray host (none runs here) the line on stderr tells how to reach the hidden program.
TEST_F(DesktopProgram, BackgroundStartStaysHiddenAndASecondLaunchFoldsIntoTheFirst) {
    const std::filesystem::path errors = m_home.path() / "first.txt";
    Program first(m_home.path(), {"--background"}, errors);
    ASSERT_TRUE(report_of("today").has_value()) << "no report from /today";
    EXPECT_FALSE(first.has_visible_window());
    EXPECT_TRUE(spin_until(
        [&] {
            return test::read_file(errors).find(gtk::StatusNotifierItem::kNoHostWithoutWindowLine) !=
                   std::string::npos;
        },
        30s))
        << test::read_file(errors);
    EXPECT_EQ(test::read_file(errors).find(gtk::StatusNotifierItem::kNoHostLine), std::string::npos);

    Program second(m_home.path(), {});
    EXPECT_EQ(second.wait_exit(60s), std::optional<int>(0));
    EXPECT_TRUE(spin_until([&] { return first.has_visible_window(); }, 30s));
    EXPECT_EQ(m_service->reports().size(), 1u) << "the second launch must not load a page of its own";
}

// SIGTERM and SIGINT (Ctrl+C in a terminal) end the program as its quit does: the navigation gate's
// socket and the single-instance socket go with it. A gate socket of a program that has ended is
// removed at the next start; one of a program that runs stays.
TEST_F(DesktopProgram, ASignalEndsTheProgramAndLeavesNoSocketBehind) {
    const std::filesystem::path runtime = m_home.path() / "run";
    const std::filesystem::path folder = runtime / build_config::kIdentifier;
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    const gtk::testing::ScopedEnv runtime_folder("XDG_RUNTIME_DIR", runtime.string());
    const std::string live = "gate-" + std::to_string(getpid()) + "-0000beef.sock";
    test::write_file(folder / live, "");
    const auto left = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(runtime))
            if (entry.path().extension() == ".sock") names.push_back(entry.path().filename());
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.path().extension() == ".sock") names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    };

    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        // A process that has ended: its pid is free.
        const pid_t ended = fork();
        if (ended == 0) _exit(0);
        ASSERT_GT(ended, 0);
        ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
        const std::string stale = "gate-" + std::to_string(ended) + "-0000dead.sock";
        test::write_file(folder / stale, "");

        const std::size_t reports = m_service->reports().size();
        Program program(m_home.path(), {});
        ASSERT_TRUE(spin_until([&] { return m_service->reports().size() > reports; }, 90s))
            << "no report from /today";
        // The program's own gate socket, the live stranger's and the single-instance socket.
        const std::vector<std::string> running = left();
        ASSERT_EQ(running.size(), 3u) << ::testing::PrintToString(running);
        EXPECT_EQ(std::count(running.begin(), running.end(), stale), 0)
            << "the ended program's socket stayed";
        const auto own = std::find_if(running.begin(), running.end(), [&](const std::string& name) {
            return name.starts_with("gate-") && name != live;
        });
        ASSERT_NE(own, running.end());
        const pid_t pid = std::stoi(own->substr(5));
        ASSERT_EQ(::kill(pid, signal), 0);
        EXPECT_EQ(program.wait_exit(60s), std::optional<int>(128 + signal));
        EXPECT_EQ(left(), std::vector<std::string>{live});
    }
}

TEST_F(DesktopProgram, TrayActivationShowsTheTrayPanel) {
    GDBusConnection* host_bus = gtk::testing::private_session_connection();
    ASSERT_NE(host_bus, nullptr);
    {
        FakeWatcher watcher(host_bus, true);
        Program program(m_home.path(), {});
        ASSERT_TRUE(report_of("today").has_value());
        ASSERT_TRUE(spin_until([&] { return !watcher.registered.empty(); }, 30s))
            << "no tray item registered";

        const std::optional<std::string> error =
            call_tray_item(host_bus, watcher.registered.front(), "/StatusNotifierItem",
                           "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 200, 10));
        EXPECT_EQ(error, std::nullopt);

        const std::optional<Json> tray = report_of("tray");
        ASSERT_TRUE(tray.has_value()) << "the tray panel did not load /desktop/tray";
        EXPECT_TRUE(tray->at("results").at("desktop_get_preferences").at("ok").get<bool>()) << tray->dump(2);
    }
    g_object_unref(host_bus);
}

// "设置…" of the tray menu (the third item) reaches the main page, which shows the tab it received.
TEST_F(DesktopProgram, TheTrayMenusSettingsItemReachesTheMainPage) {
    GDBusConnection* host_bus = gtk::testing::private_session_connection();
    ASSERT_NE(host_bus, nullptr);
    {
        FakeWatcher watcher(host_bus, true);
        Program program(m_home.path(), {});
        ASSERT_TRUE(report_of("today").has_value());
        ASSERT_TRUE(spin_until([&] { return !watcher.registered.empty(); }, 30s))
            << "no tray item registered";
        EXPECT_EQ(
            call_tray_item(host_bus, watcher.registered.front(), "/MenuBar", "com.canonical.dbusmenu",
                           "Event", g_variant_new("(isvu)", 3, "clicked", g_variant_new_string(""), 0u)),
            std::nullopt);
        const std::optional<Json> settings = report_of("open-settings");
        ASSERT_TRUE(settings.has_value()) << "the main page did not receive the settings";
        EXPECT_EQ(settings->value("tab", ""), "general") << settings->dump();
    }
    g_object_unref(host_bus);
}

TEST_F(DesktopProgram, ANotificationOfTodayIsClickedAndTheMainPageReadsTheClick) {
    // A notification server on the test's private session bus, there before the program starts.
    auto server = test::FakeNotificationServer::start({});
    ASSERT_TRUE(server.has_value()) << server.error();
    Program program(m_home.path(), {});
    const std::optional<Json> today = report_of("today");
    ASSERT_TRUE(today.has_value()) << "no report from /today";
    const Json& sent = today->at("results").at("desktop_send_notification");
    ASSERT_EQ(sent, Json({{"ok", true}, {"value", true}})) << today->dump(2);

    ASSERT_TRUE((*server)->wait_for_notifications(1, 30s));
    const test::ReceivedNotification shown = (*server)->notifications().front();
    EXPECT_EQ(shown.app_name, "Korvane");
    EXPECT_EQ(shown.summary, "Korvane");
    EXPECT_EQ(shown.body, "今天 · 本机开发服务");
    EXPECT_EQ(shown.actions, (std::vector<std::string>{"default", "Open"}));

    (*server)->click(shown.id);
    const std::optional<Json> click = report_of("notification-click");
    ASSERT_TRUE(click.has_value()) << "the main page did not receive korvane:notification-click";
    EXPECT_EQ(click->at("ready"),
              Json({{"ok", true}, {"value", {{"token", 1}, {"thingId", "dev-thing-1"}}}}));
    EXPECT_TRUE(spin_until([&] { return program.has_visible_window(); }, 30s));
}

}  // namespace
}  // namespace korvane
