// The program's application (as `korvane` assembles it, on the GTK backend, in this process) on a
// 1366 x 768 screen without a window manager, a compositor or a tray host, as many Linux desktops
// are: the main window fits the screen and its saved place is on it; closing it quits only where the
// icon is meant to show and no tray host shows it, and it comes back when the host goes; a service page that
// cannot be loaded is replaced by the app's own page, which can call nothing and retries the page on F5 and
// when the network comes back; a window whose web process ends shows the app's page for that, which
// loads the page again; a pop-over that opens under the pointer stays open until it loses the focus;
// the app's own pages turn dark with the desktop's dark preference, however the desktop says it.
//
// The build's service host is a reserved name that never resolves, so the service's page always
// fails here.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/application.h"
#include "base/diagnostics.h"
#include "desktop/window_labels.h"
#include "framework/gtk/gtk_backend.h"
#include "gtk/gtk_test_support.h"
#include "korvane/build_config.h"
#include "shell/popovers.h"
#include "support/temp_folder.h"

// Last: Xlib's macros would meet the declarations above.
#include <gdk/gdkx.h>

namespace korvane {
namespace {

using namespace std::chrono_literals;
using gtk::testing::has_x_focus;
using gtk::testing::save_screen;
using gtk::testing::settle_events;
using gtk::testing::spin_until;
using gtk::testing::window_of;

constexpr int kScreenWidth = 1366;
constexpr int kScreenHeight = 768;

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

WebKitWebView* view_of(GtkWidget* window) {
    return window != nullptr ? WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window))) : nullptr;
}

bool shown(GtkWidget* window) {
    return window != nullptr && gtk_widget_get_mapped(window);
}

std::string uri_of(GtkWidget* window) {
    const char* uri = window != nullptr ? webkit_web_view_get_uri(view_of(window)) : nullptr;
    return uri != nullptr ? uri : "";
}

// Runs `body` (an async function body) in the page of `window` and answers its result as text.
std::string run_in_page(GtkWidget* window, const std::string& body) {
    struct Outcome {
        bool done = false;
        std::string text;
    } outcome;
    webkit_web_view_call_async_javascript_function(
        view_of(window), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* o = static_cast<Outcome*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                                    result, &error);
            if (value != nullptr) {
                char* text = jsc_value_to_string(value);
                o->text = text;
                g_free(text);
                g_object_unref(value);
            } else {
                o->text = std::string("error: ") + error->message;
                g_error_free(error);
            }
            o->done = true;
        },
        &outcome);
    spin_until([&] { return outcome.done; }, 15s);
    return outcome.text;
}

class ShellWindows : public ::testing::Test {
protected:
    void SetUp() override {
        gtk::testing::init_gtk_once();
        m_private_home.emplace(m_home.path());
        GdkRectangle screen{};
        gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &screen);
        ASSERT_EQ(screen.width, kScreenWidth) << "runs on a 1366 x 768 screen";
        ASSERT_EQ(screen.height, kScreenHeight);
    }

    // Runs the application; `body` runs on its main loop once the main window is shown. Answers the
    // loop's exit code (99: the watchdog ended it).
    int run_program(const std::function<void(const fw::App&)>& body) {
        app::LaunchOptions options = app::default_launch_options({"korvane"});
        const std::string home = m_home.path().string();
        options.env = [home](const std::string& name) -> std::optional<std::string> {
            if (name == "HOME") return home;
            return std::nullopt;
        };
        struct Run {
            const std::function<void(const fw::App&)>* body;
            std::optional<fw::App> app;
            // Removed when the run ends first: the next test's loop must not meet them.
            guint watchdog = 0;
            guint start = 0;
        } run{&body, std::nullopt};
        options.on_run_event = [&](fw::App& app, const fw::RunEvent& event) {
            if (event.kind == fw::RunEventKind::ExitRequested) m_exit_requested = true;
            if (event.kind != fw::RunEventKind::Ready) return;
            run.app = app;
            run.watchdog = g_timeout_add_seconds(
                90,
                [](gpointer data) {
                    static_cast<Run*>(data)->watchdog = 0;
                    static_cast<Run*>(data)->app->exit(99);
                    return G_SOURCE_REMOVE;
                },
                &run);
            run.start = g_idle_add(
                [](gpointer data) {
                    auto* r = static_cast<Run*>(data);
                    r->start = 0;
                    if (!spin_until([] { return shown(window_of("main")); }, 30s)) {
                        ADD_FAILURE() << "the main window was not shown";
                        r->app->exit(98);
                        return G_SOURCE_REMOVE;
                    }
                    (*r->body)(*r->app);
                    return G_SOURCE_REMOVE;
                },
                &run);
        };
        const int code = app::run_application(gtk::make_gtk_backend(), options);
        for (const guint source : {run.watchdog, run.start}) {
            if (source != 0) g_source_remove(source);
        }
        return code;
    }

    std::filesystem::path settings_file() const {
        return m_home.path() / ".config" / build_config::kIdentifier / "desktop-settings.json";
    }

    test::TempFolder m_home{"korvane-gtk"};
    std::optional<gtk::testing::PrivateHome> m_private_home;
    std::atomic<bool> m_exit_requested{false};
};

TEST_F(ShellWindows, TheMainWindowFitsASmallScreenAndClosingItWithoutATrayIconQuits) {
    int x = -1;
    int y = -1;
    int width = 0;
    int height = 0;
    const int code = run_program([&](const fw::App&) {
        GtkWidget* main = window_of("main");
        gdk_window_get_origin(gtk_widget_get_window(main), &x, &y);
        width = gdk_window_get_width(gtk_widget_get_window(main));
        height = gdk_window_get_height(gtk_widget_get_window(main));
        // No tray host runs: hidden, the window could never come back.
        gtk::testing::request_close(main);
        spin_until([&] { return m_exit_requested.load(); }, 15s);
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(m_exit_requested.load()) << "closing the main window did not quit";
    EXPECT_GE(x, 0);
    EXPECT_GE(y, 0) << "the heading is above the screen";
    EXPECT_LE(x + width, kScreenWidth);
    EXPECT_LE(y + height, kScreenHeight);

    const Json saved = Json::parse(read_text(settings_file()), nullptr, false);
    ASSERT_TRUE(saved.is_object()) << "no settings file";
    SCOPED_TRACE(saved.dump());
    const Json& rect = saved.at("main_window");
    EXPECT_GE(rect.at("y").get<double>(), 0);
    EXPECT_LE(rect.at("y").get<double>() + rect.at("height").get<double>(), kScreenHeight);
}

// With a tray host the icon brings the window back: closing only hides it. When the host goes while
// nothing of the program is visible, the window comes back by itself, and closing it then quits.
TEST_F(ShellWindows, WithATrayHostClosingHidesTheMainWindowWhichComesBackWhenTheHostGoes) {
    GDBusConnection* host_bus = gtk::testing::private_session_connection();
    ASSERT_NE(host_bus, nullptr);
    bool hidden = false;
    bool quit_on_close = true;
    bool came_back = false;
    bool quit_then = false;
    {
        test::FakeWatcher watcher(host_bus, true);
        const int code = run_program([&](const fw::App& app) {
            // Displayed once the watcher has the icon and has said that a host shows it.
            spin_until(
                [&] {
                    std::optional<fw::TrayHandle> tray = app.tray_by_id("tray");
                    return tray && tray->is_displayed().value_or(false);
                },
                15s);
            gtk::testing::request_close(window_of("main"));
            hidden = spin_until([] { return !shown(window_of("main")); }, 15s);
            spin_until([&] { return m_exit_requested.load(); }, 500ms);
            quit_on_close = m_exit_requested.load();

            watcher.set_host_registered(false);
            came_back = spin_until([] { return shown(window_of("main")); }, 15s);
            gtk::testing::request_close(window_of("main"));
            quit_then = spin_until([&] { return m_exit_requested.load(); }, 15s);
            app.exit(0);
        });
        EXPECT_EQ(code, 0);
    }
    g_object_unref(host_bus);
    EXPECT_TRUE(hidden);
    EXPECT_FALSE(quit_on_close);
    EXPECT_TRUE(came_back) << "the main window stayed hidden after the tray host went";
    EXPECT_TRUE(quit_then);
}

// The user who hid the icon keeps the program running without it: closing hides the main window,
// though no tray host runs here.
TEST_F(ShellWindows, WithTheIconHiddenBySettingsClosingHidesTheMainWindow) {
    std::filesystem::create_directories(settings_file().parent_path());
    std::ofstream(settings_file()) << "{\"tray_visible\": false}";
    bool hidden = false;
    bool quit_on_close = true;
    const int code = run_program([&](const fw::App& app) {
        gtk::testing::request_close(window_of("main"));
        hidden = spin_until([] { return !shown(window_of("main")); }, 15s);
        spin_until([&] { return m_exit_requested.load(); }, 500ms);
        quit_on_close = m_exit_requested.load();
        app.exit(0);
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(hidden);
    EXPECT_FALSE(quit_on_close);
}

TEST_F(ShellWindows, AServicePageThatFailsIsReplacedByOursWhichCanCallNothingAndRetries) {
    const std::string service_page = std::string("https://") + build_config::kServiceHost + "/today";
    // Each failed attempt at the service's page writes one line.
    ScopedDiagCapture diagnostics;
    const auto failed_attempts = [&] {
        std::size_t n = 0;
        for (const std::string& line : diagnostics.lines())
            n += line.rfind("[page] main: cannot load " + service_page + ": ", 0) == 0 ? 1 : 0;
        return n;
    };
    std::string refused;
    std::string texts;
    bool retried_on_f5 = false;
    bool retried_on_network = false;
    bool retried_on_map = false;
    const int code = run_program([&](const fw::App& app) {
        GtkWidget* main = window_of("main");
        const auto on_error_page = [&] {
            return uri_of(main).rfind("korvane-error://", 0) == 0 &&
                   !webkit_web_view_is_loading(view_of(main));
        };
        if (!spin_until([&] { return failed_attempts() == 1 && on_error_page(); }, 30s)) {
            ADD_FAILURE() << "no error page: " << uri_of(main);
            app.exit(1);
            return;
        }
        texts = run_in_page(main,
                            "return document.querySelector('h1').textContent + '|' +"
                            " document.getElementById('retry').textContent + '|' +"
                            " document.getElementById('address').textContent;");
        refused = run_in_page(main,
                              "try { await window.__KORVANE__.invoke('desktop_get_preferences', {});"
                              " return 'answered'; } catch (e) { return String(e); }");

        // F5 on our page tries the service's page again (and fails again here): the page takes the
        // key, as reloading our page itself would only show it again.
        gtk::testing::point_into(main);
        gtk::testing::press_keys({"F5"});
        retried_on_f5 = spin_until([&] { return failed_attempts() == 2 && on_error_page(); }, 30s);

        // So does a network that comes back.
        g_signal_emit_by_name(g_network_monitor_get_default(), "network-changed", TRUE);
        retried_on_network = spin_until([&] { return failed_attempts() == 3 && on_error_page(); }, 30s);

        // And a window that comes back on the screen (unmapped and mapped again, as a window manager
        // does on minimise and restore).
        gtk_widget_hide(main);
        spin_until([&] { return !shown(main); }, 15s);
        gtk_widget_show(main);
        retried_on_map = spin_until([&] { return failed_attempts() == 4 && on_error_page(); }, 30s);
        app.exit(0);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(texts, "无法连接到 Korvane|重试|目标地址：" + service_page);
    EXPECT_EQ(refused, "Command desktop_get_preferences not allowed by ACL");
    EXPECT_TRUE(retried_on_f5);
    EXPECT_TRUE(retried_on_network);
    EXPECT_TRUE(retried_on_map);
}

// A window whose web process ends shows the app's page for it: the first time it loads the page again
// at once; the second time within a minute it stays, says so, and F5 loads the page again.
TEST_F(ShellWindows, AWindowWhoseWebProcessEndsShowsOurPageWhichLoadsThePageAgain) {
    ScopedDiagCapture diagnostics;
    std::string page;
    bool back_on_its_own = false;
    std::string stayed;
    bool back_on_f5 = false;
    const int code = run_program([&](const fw::App& app) {
        GtkWidget* main = window_of("main");
        const auto heading = [&] {
            return run_in_page(main, "return document.querySelector('h1').textContent;");
        };
        const auto on_error_page = [&] {
            return uri_of(main).rfind("korvane-error://", 0) == 0 &&
                   !webkit_web_view_is_loading(view_of(main)) && heading() == "无法连接到 Korvane";
        };
        if (!spin_until(on_error_page, 30s)) {
            ADD_FAILURE() << "no error page: " << uri_of(main);
            app.exit(1);
            return;
        }
        page = uri_of(main);
        const auto ended_lines = [&] {
            std::size_t n = 0;
            for (const std::string& line : diagnostics.lines())
                n += line.rfind("[page] main: the web process of " + page + " ended (terminated-by-api); ",
                                0) == 0;
            return n;
        };
        webkit_web_view_terminate_web_process(view_of(main));
        back_on_its_own = spin_until([&] { return ended_lines() == 1 && on_error_page(); }, 30s);

        webkit_web_view_terminate_web_process(view_of(main));
        if (spin_until([&] { return ended_lines() == 2 && heading() == "页面已停止运行"; }, 30s)) {
            stayed = run_in_page(main,
                                 "return [document.getElementById('reason').textContent,"
                                 " document.getElementById('status').textContent,"
                                 " document.getElementById('reload').textContent,"
                                 " document.getElementById('address').textContent].join('|');");
        }
        gtk::testing::point_into(main);
        gtk::testing::press_keys({"F5"});
        back_on_f5 = spin_until(on_error_page, 30s);
        app.exit(0);
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(back_on_its_own);
    EXPECT_EQ(
        stayed,
        "显示此页面的进程已被结束。|此页面在一分钟内两次停止运行，不再自动重新加载。|重新加载|目标地址：" +
            page);
    EXPECT_TRUE(back_on_f5);
}

// The desktop's settings portal as current desktops run it, on a connection of its own:
// org.freedesktop.appearance color-scheme (0 no preference, 1 dark, 2 light), read with ReadOne or
// Read, changes said with SettingChanged.
class FakeSettingsPortal {
public:
    FakeSettingsPortal(GDBusConnection* bus, guint32 scheme) : m_bus(bus), m_scheme(scheme) {
        static constexpr const char* kXml = R"XML(<node><interface name="org.freedesktop.portal.Settings">
<method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
<method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
<signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
<property name="version" type="u" access="read"/></interface></node>)XML";
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const char*, const char*, const char*, const char* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
                auto* self = static_cast<FakeSettingsPortal*>(data);
                const char* name_space = nullptr;
                const char* key = nullptr;
                g_variant_get(parameters, "(&s&s)", &name_space, &key);
                if (g_strcmp0(name_space, "org.freedesktop.appearance") != 0 ||
                    g_strcmp0(key, "color-scheme") != 0) {
                    g_dbus_method_invocation_return_dbus_error(
                        invocation, "org.freedesktop.portal.Error.NotFound", "Requested setting not found");
                    return;
                }
                GVariant* value = g_variant_new_uint32(self->m_scheme);
                // Read, the older call, wraps the value in one more variant.
                if (g_strcmp0(method, "Read") == 0) value = g_variant_new_variant(value);
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
            },
            [](GDBusConnection*, const char*, const char*, const char*, const char*, GError**, gpointer) {
                return g_variant_new_uint32(2);
            },
            nullptr,
            {}};
        m_object = g_dbus_connection_register_object(m_bus, "/org/freedesktop/portal/desktop",
                                                     node->interfaces[0], &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        m_owner = g_bus_own_name_on_connection(
            m_bus, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const char*, gpointer data) {
                static_cast<FakeSettingsPortal*>(data)->m_owned = true;
            },
            nullptr, this, nullptr);
        spin_until([&] { return m_owned; }, 15s);
    }
    ~FakeSettingsPortal() {
        g_bus_unown_name(m_owner);
        g_dbus_connection_unregister_object(m_bus, m_object);
    }
    FakeSettingsPortal(const FakeSettingsPortal&) = delete;
    FakeSettingsPortal& operator=(const FakeSettingsPortal&) = delete;

    void set_colour_scheme(guint32 scheme) {
        m_scheme = scheme;
        g_dbus_connection_emit_signal(m_bus, nullptr, "/org/freedesktop/portal/desktop",
                                      "org.freedesktop.portal.Settings", "SettingChanged",
                                      g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                                                    g_variant_new_uint32(scheme)),
                                      nullptr);
    }

private:
    GDBusConnection* m_bus;
    guint32 m_scheme;
    guint m_object = 0;
    guint m_owner = 0;
    bool m_owned = false;
};

// How the desktop says that it prefers dark, or that it says nothing.
enum class DarkPreference { Unsaid, GtkSetting, ThemeVariant, SettingsPortal };

void PrintTo(DarkPreference preference, std::ostream* os) {
    constexpr const char* kNames[] = {"none", "gtk-application-prefer-dark-theme", "GTK_THEME=Adwaita:dark",
                                      "settings portal color-scheme 1"};
    *os << kNames[static_cast<int>(preference)];
}

class ShellPagesColourScheme : public ShellWindows, public ::testing::WithParamInterface<DarkPreference> {};

// The load-error page and the start page's loading view take the planner's dark colours (background
// #171717, text #ededed) when the desktop prefers dark, and the light ones otherwise; with the portal,
// they follow its changes while they are shown. The screenshots go to <build>/test-artifacts.
TEST_P(ShellPagesColourScheme, TheAppsOwnPagesFollowTheDesktopsDarkPreference) {
    const DarkPreference preference = GetParam();
    const bool dark = preference != DarkPreference::Unsaid;
    const std::string suffix = dark ? "dark" : "light";
    // The desktop's preference lives in the process (GTK's settings, which the application also sets,
    // and the environment): the next test finds it as it was.
    struct GtkPreferenceBack {
        gboolean dark = FALSE;
        GtkPreferenceBack() {
            g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
        }
        // Set again also when unchanged: GTK then reads GTK_THEME anew.
        void put_back() const {
            g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
        }
        ~GtkPreferenceBack() { put_back(); }
    } preference_back;
    std::optional<gtk::testing::ScopedEnv> theme_variant;
    GDBusConnection* portal_bus = gtk::testing::private_session_connection();
    ASSERT_NE(portal_bus, nullptr);
    std::optional<FakeSettingsPortal> portal;
    if (preference == DarkPreference::SettingsPortal) portal.emplace(portal_bus, 1);
    if (preference == DarkPreference::GtkSetting)
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    if (preference == DarkPreference::ThemeVariant) {
        theme_variant.emplace("GTK_THEME", "Adwaita:dark");
        // GTK reads it as it sets its theme up, which an earlier test of the process may have made it do.
        preference_back.put_back();
    }

    // The start page's check of the service waits on a proxy that holds every request: its loading
    // view stays until the page's own 5 s limit.
    gtk::testing::LoopbackServer proxy({});
    proxy.hold();
    const std::string colours_script =
        "return [matchMedia('(prefers-color-scheme: dark)').matches, "
        "getComputedStyle(document.body).backgroundColor,"
        " getComputedStyle(document.body).color].join('|');";
    std::string error_page;
    std::string error_page_after_change;
    std::string loading_view;
    double dark_share = 0;
    const int code = run_program([&](const fw::App& app) {
        GtkWidget* main = window_of("main");
        const auto on_page = [&](const std::string& scheme) {
            return uri_of(main).rfind(scheme + "://", 0) == 0 && !webkit_web_view_is_loading(view_of(main));
        };
        if (!spin_until([&] { return on_page("korvane-error"); }, 30s)) {
            ADD_FAILURE() << "no error page: " << uri_of(main);
            app.exit(1);
            return;
        }
        // Asked until the page's colours settle: the portal's answer may come after the page.
        const std::string expected =
            dark ? "true|rgb(23, 23, 23)|rgb(237, 237, 237)" : "false|rgb(255, 255, 255)|rgb(23, 23, 23)";
        spin_until([&] { return (error_page = run_in_page(main, colours_script)) == expected; }, 30s);
        GdkWindow* placed = gtk_widget_get_window(main);
        int x = 0;
        int y = 0;
        gdk_window_get_origin(placed, &x, &y);
        const auto background = [](const guchar* p) { return p[0] == 0x17 && p[1] == 0x17 && p[2] == 0x17; };
        // The retry button (the brand colour, #ff4500) on the screen: the page is drawn there.
        const auto brand = [](const guchar* p) { return p[0] > 230 && p[1] > 50 && p[1] < 90 && p[2] < 30; };
        const auto share = [&](const std::function<bool(const guchar*)>& match) {
            return gtk::testing::share_on_screen(x, y, gdk_window_get_width(placed),
                                                 gdk_window_get_height(placed), match)
                .value_or(0);
        };
        spin_until(
            [&] {
                dark_share = share(background);
                return share(brand) > 0.001 && (!dark || dark_share > 0.5);
            },
            30s);
        save_screen("load-error-page-" + suffix + ".png");
        if (portal) {
            portal->set_colour_scheme(0);
            spin_until(
                [&] {
                    return (error_page_after_change = run_in_page(main, colours_script)).rfind("false|", 0) ==
                           0;
                },
                15s);
        }

        WebKitWebsiteDataManager* data =
            webkit_web_context_get_website_data_manager(webkit_web_view_get_context(view_of(main)));
        const std::string proxy_url = proxy.url("");
        WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy_url.c_str(), nullptr);
        webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
                                                               settings);
        webkit_network_proxy_settings_free(settings);
        if (portal) portal->set_colour_scheme(1);
        webkit_web_view_load_uri(view_of(main), "korvane-start://localhost/");
        spin_until([&] { return on_page("korvane-start"); }, 30s);
        loading_view =
            run_in_page(main,
                        "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
                        " return [matchMedia('(prefers-color-scheme: dark)').matches,"
                        " getComputedStyle(document.body).backgroundColor,"
                        " getComputedStyle(document.querySelector('.name')).color,"
                        " document.getElementById('loading').hidden].join('|');");
        // The logo (the brand colour) on the screen, while the view still waits on the service.
        spin_until([&] { return share(brand) > 0.0005; }, 5s);
        if (run_in_page(main, "return document.getElementById('loading').hidden;") == "false")
            save_screen("loading-view-" + suffix + ".png");
        proxy.release();
        app.exit(0);
    });
    g_object_unref(portal_bus);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(error_page,
              dark ? "true|rgb(23, 23, 23)|rgb(237, 237, 237)" : "false|rgb(255, 255, 255)|rgb(23, 23, 23)");
    if (dark) {
        EXPECT_GT(dark_share, 0.5) << "the error page is not drawn dark on the screen";
    }
    if (portal) {
        EXPECT_EQ(error_page_after_change, "false|rgb(255, 255, 255)|rgb(23, 23, 23)");
    }
    const std::string loading_colours = loading_view.substr(0, loading_view.rfind('|'));
    EXPECT_EQ(loading_colours, dark ? "true|rgb(23, 23, 23)|rgba(237, 237, 237, 0.5)"
                                    : "false|rgb(255, 255, 255)|rgba(23, 23, 23, 0.5)");
}

std::string preference_name(const ::testing::TestParamInfo<DarkPreference>& info) {
    constexpr const char* kNames[] = {"Unsaid", "GtkSetting", "ThemeVariant", "SettingsPortal"};
    return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(DarkPreferences, ShellPagesColourScheme,
                         ::testing::Values(DarkPreference::Unsaid, DarkPreference::GtkSetting,
                                           DarkPreference::ThemeVariant, DarkPreference::SettingsPortal),
                         preference_name);

// Without a window manager a pop-over hidden while it had the focus leaves the focus on the root
// window; the next one mapped under the pointer gets the pointer's focus first and gives it up when it
// is given the focus itself. That is no loss of the focus: the pop-over stays open. Giving the focus to
// another window still closes it. Each pop-over in a process of its own (the application runs once).
struct PopoverCase {
    const char* label;
    void (*open)(const fw::App&);
};

void PrintTo(const PopoverCase& c, std::ostream* os) {
    *os << c.label;
}

class ShellPopovers : public ShellWindows, public ::testing::WithParamInterface<PopoverCase> {};

TEST_P(ShellPopovers, OneOpenedUnderThePointerStaysOpenUntilItLosesTheFocus) {
    const PopoverCase& c = GetParam();
    bool first_shown = false;
    bool stayed_open = false;
    bool closed_on_focus_loss = false;
    const int code = run_program([&](const fw::App& app) {
        const auto popover = [&] { return window_of(c.label); };
        const auto open_and_focused = [&] {
            return shown(popover()) && gtk_window_is_active(GTK_WINDOW(popover())) && has_x_focus(popover());
        };
        // The first showing, wherever the pointer is: the main window has the focus.
        c.open(app);
        first_shown = spin_until(open_and_focused, 30s);
        if (!first_shown) {
            app.exit(1);
            return;
        }
        // Where it opens, as the X server has it.
        int x = 0;
        int y = 0;
        GdkWindow* placed = gtk_widget_get_window(popover());
        gdk_window_get_origin(placed, &x, &y);
        const int width = gdk_window_get_width(placed);
        const int height = gdk_window_get_height(placed);
        shell::hide_floating_window(app, c.label, std::nullopt);
        spin_until([&] { return !shown(popover()); }, 15s);

        // The focus is on the root window now; the pointer waits where the pop-over opens.
        gtk::testing::move_pointer(x + width / 2, y + height / 2);
        settle_events();
        int unmapped = 0;
        const gulong counter =
            g_signal_connect_swapped(popover(), "unmap", G_CALLBACK(+[](int* n) { ++*n; }), &unmapped);
        c.open(app);
        spin_until([&] { return open_and_focused() || unmapped > 0; }, 30s);
        settle_events();
        stayed_open = unmapped == 0 && open_and_focused();
        g_signal_handler_disconnect(popover(), counter);

        // The main window takes the focus: the pop-over closes.
        if (std::optional<fw::WindowHandle> main = app.get_webview_window("main")) (void)main->set_focus();
        closed_on_focus_loss = spin_until([&] { return !shown(popover()); }, 15s);
        app.exit(0);
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(first_shown) << "the pop-over did not open";
    EXPECT_TRUE(stayed_open) << "the pop-over opened under the pointer closed at once";
    EXPECT_TRUE(closed_on_focus_loss) << "the pop-over stayed open when the main window took the focus";
}

std::string popover_name(const ::testing::TestParamInfo<PopoverCase>& param) {
    return std::string(param.param.label) == desktop::kQuickAddWindowLabel ? "QuickAdd" : "TrayPanel";
}

INSTANTIATE_TEST_SUITE_P(
    QuickAddAndTrayPanel, ShellPopovers,
    ::testing::Values(PopoverCase{desktop::kQuickAddWindowLabel,
                                  [](const fw::App& app) { shell::request_show_quick_add(app); }},
                      // The tray shortcut's way: the panel opens where it last did, without a click.
                      PopoverCase{desktop::kTrayWindowLabel,
                                  [](const fw::App& app) {
                                      shell::request_tray_toggle(app, shell::TrayToggleSource::Keyboard);
                                  }}),
    popover_name);

}  // namespace
}  // namespace korvane
