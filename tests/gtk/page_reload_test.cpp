// Reloading and failed loads on real webviews: F5, Ctrl+R and Ctrl+Shift+R load the page again unless
// the page keeps the key; a top-level load that fails is reported (a frame's, or a refused one, is
// not) and a handler may show a page of its own instead of WebKit's text; a network that becomes
// usable again is reported once; WebKit's HTTP cache lives in the cache folder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/gtk/gtk_backend.h"
#include "framework/gtk/navigation_gate_protocol.h"
#include "gtk/gtk_test_support.h"
#include "support/temp_folder.h"

namespace korvane::gtk {
namespace {

using namespace std::chrono_literals;

// A loopback address where nothing listens: connections to it are refused at once.
std::string refused_url(const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + path;
}

// Counts the top-level loads of every view that failed because the navigation gate refused their
// request (they fail at its stand-in address). WebKit's own signal, seen before any handler of it runs:
// the window's handler stops its emission for these.
class GateRefusedLoads {
public:
    GateRefusedLoads()
        : m_class(g_type_class_ref(WEBKIT_TYPE_WEB_VIEW)),
          m_signal(g_signal_lookup("load-failed", WEBKIT_TYPE_WEB_VIEW)),
          m_hook(g_signal_add_emission_hook(m_signal, 0, &GateRefusedLoads::seen, this, nullptr)) {}
    ~GateRefusedLoads() {
        g_signal_remove_emission_hook(m_signal, m_hook);
        g_type_class_unref(m_class);
    }
    GateRefusedLoads(const GateRefusedLoads&) = delete;
    GateRefusedLoads& operator=(const GateRefusedLoads&) = delete;

    int count() const { return m_count; }

private:
    // load-failed(view, load event, failing URI, error)
    static gboolean seen(GSignalInvocationHint*, guint count, const GValue* values, gpointer data) {
        if (count > 2 && g_strcmp0(g_value_get_string(&values[2]), kGateRefusedUri) == 0)
            ++static_cast<GateRefusedLoads*>(data)->m_count;
        return TRUE;
    }

    gpointer m_class;
    guint m_signal;
    gulong m_hook;
    int m_count = 0;
};

WebKitWebView* shown_web_view() {
    GtkWidget* window = testing::shown_toplevel();
    if (window == nullptr) return nullptr;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    return child != nullptr && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
}

std::size_t count_of(const std::vector<std::string>& requests, const std::string& line) {
    std::size_t n = 0;
    for (const std::string& request : requests)
        n += request.rfind(line, 0) == 0 ? 1 : 0;
    return n;
}

class PageReload : public ::testing::Test {
protected:
    void SetUp() override { testing::init_gtk_once(); }

    fw::Builder builder() {
        fw::Builder b;
        b.environment(testing::only_environment({{"HOME", m_dir.path().string()}}));
        b.register_scheme("korvane", [this](const fw::SchemeRequest& request) {
            auto page = m_pages.find(request.url.pathname());
            return page != m_pages.end() ? testing::html_page(page->second) : fw::SchemeResponse{404, {}, {}};
        });
        return b;
    }

    // Runs the app with `open` opening its window at set-up; 99 when a watchdog ends it.
    static int run(fw::Builder& b, const std::function<Result<void>(fw::App&)>& open) {
        return testing::run_opening(b, open, std::chrono::seconds(45));
    }

    test::TempFolder m_dir{"korvane-gtk"};
    std::map<std::string, std::string> m_pages;
};

// Presses `keys` from the main loop, once the page that asked has gone back to its work.
void press_later(std::vector<std::string> keys) {
    auto* pending = new std::vector<std::string>(std::move(keys));
    g_idle_add(
        [](gpointer data) {
            auto* combination = static_cast<std::vector<std::string>*>(data);
            if (GtkWidget* window = testing::shown_toplevel()) testing::point_into(window);
            testing::press_keys(*combination);
            delete combination;
            return G_SOURCE_REMOVE;
        },
        pending);
}

TEST_F(PageReload, ReloadKeysLoadThePageAgainUnlessThePageKeepsThem) {
    testing::LoopbackServer server(std::map<std::string, std::string>{
        {"/page", "<!doctype html><p>page</p><script>window.__KORVANE__.invoke('loaded', {})</script>"},
        {"/keeps", R"(<!doctype html><p>keeps</p><script>
            document.addEventListener("keydown", (e) => {
              if (e.key === "F5") {
                e.preventDefault();
                window.__KORVANE__.invoke("kept", {});
              } else if (e.key === "x") {
                window.__KORVANE__.invoke("next-key", {});
              }
            });
            window.__KORVANE__.invoke("loaded", {});
          </script>)"}});
    const std::vector<std::vector<std::string>> presses = {
        {"F5"}, {"Control_L", "r"}, {"Control_L", "Shift_L", "r"}};
    int loads = 0;
    bool kept = false;
    bool reloading_after = true;
    std::size_t keeps_requests_after = 0;
    auto b = builder();
    b.invoke_handler([&](fw::Invoke& invoke) {
        invoke.responder.resolve("null");
        const fw::App app = invoke.webview.app();
        if (invoke.command == "loaded") {
            ++loads;
            if (loads <= static_cast<int>(presses.size())) {
                press_later(presses[loads - 1]);
            } else if (loads == static_cast<int>(presses.size()) + 1) {
                (void)app.get_webview_window("reload")->navigate(Url::parse(server.url("/keeps")).value());
            } else {
                // Once its load has ended: a reload asked for later shows as a load under way.
                if (!testing::spin_until([] { return !webkit_web_view_is_loading(shown_web_view()); }))
                    ADD_FAILURE() << "the page's load did not end";
                press_later({"F5"});
            }
        } else if (invoke.command == "kept") {
            kept = true;
            // The page used the key: nothing may load it again. The view hands the page one key after
            // the other, the next once the window has handled the one before whole (and reloaded, for
            // a key the page did not use).
            press_later({"x"});
        } else if (invoke.command == "next-key") {
            reloading_after = webkit_web_view_is_loading(shown_web_view()) != FALSE;
            keeps_requests_after = count_of(server.requests(), "GET /keeps");
            app.exit(0);
        }
        return true;
    });
    const int code = run(b, [&](fw::App& app) -> Result<void> {
        TRY(fw::WindowBuilder(app, "reload",
                              fw::WebviewUrl::external(Url::parse(server.url("/page")).value()))
                .inner_size(480, 320)
                .focused(true)
                .build());
        return {};
    });
    ASSERT_EQ(code, 0);
    EXPECT_EQ(count_of(server.requests(), "GET /page"), presses.size() + 1);
    EXPECT_TRUE(kept);
    EXPECT_FALSE(reloading_after);
    EXPECT_EQ(keeps_requests_after, 1u);
}

TEST_F(PageReload, AFailedTopLevelLoadIsReportedAndAHandlerMayShowItsOwnPage) {
    const std::string failing = refused_url("/today");
    const std::string frame = refused_url("/frame");
    const std::string refused = refused_url("/refused");
    // A frame that cannot load (the page's load event waits for it), then a top-level navigation that
    // the window refuses: neither failed.
    m_pages["/ours.html"] = "<!doctype html><iframe src=\"" + frame +
                            "\"></iframe><script>addEventListener('load', () => { location.href = '" +
                            refused + "'; window.__KORVANE__.invoke('ours', {}); });</script>";
    std::vector<std::string> failures;
    std::string page_url;
    std::string shown_uri;
    GateRefusedLoads refused_loads;
    auto b = builder();
    b.invoke_handler([&](fw::Invoke& invoke) {
        invoke.responder.resolve("null");
        if (invoke.command != "ours") return true;
        // Until the refused load has failed, the view shows the address it is loading.
        if (!testing::spin_until([&] { return refused_loads.count() > 0; }))
            ADD_FAILURE() << "the refused navigation's load never failed";
        page_url = invoke.webview.url() ? invoke.webview.url()->href() : "";
        shown_uri = webkit_web_view_get_uri(shown_web_view());
        invoke.webview.app().exit(0);
        return true;
    });
    const int code = run(b, [&](fw::App& app) -> Result<void> {
        TRY(fw::WindowBuilder(app, "failing", fw::WebviewUrl::external(Url::parse(failing).value()))
                .inner_size(480, 320)
                .on_navigation([&](const Url& url) {
                    return url.href() == refused ? fw::NavigationDecision::Deny
                                                 : fw::NavigationDecision::Allow;
                })
                .on_page_load([&](const fw::WindowHandle& window, const fw::PageLoadEvent& event) {
                    if (event.stage != fw::PageLoadStage::Failed) return;
                    failures.push_back(event.url.href() + (event.error.empty() ? " (no error text)" : ""));
                    (void)window.navigate(Url::parse("korvane://localhost/ours.html").value());
                })
                .build());
        return {};
    });
    ASSERT_EQ(code, 0);
    EXPECT_EQ(failures, std::vector<std::string>{failing});
    EXPECT_EQ(page_url, "korvane://localhost/ours.html");
    EXPECT_EQ(shown_uri, "korvane://localhost/ours.html");
}

TEST_F(PageReload, ANetworkThatBecomesUsableIsReportedOnceItHasSettled) {
    m_pages["/index.html"] = "<!doctype html><script>window.__KORVANE__.invoke('loaded', {})</script>";
    int reports = 0;
    int reports_after_loss = -1;
    GNetworkMonitor* monitor = g_network_monitor_get_default();
    auto b = builder();
    b.network_available_handler([&](fw::App&) { ++reports; });
    b.invoke_handler([&](fw::Invoke& invoke) {
        invoke.responder.resolve("null");
        // A burst of changes is one report.
        for (int i = 0; i < 3; ++i)
            g_signal_emit_by_name(monitor, "network-changed", TRUE);
        // Reported once quiet for the settling time (a second): only a hang takes half a minute.
        testing::spin_until([&] { return reports > 0; }, 30s);
        testing::spin_until([&] { return reports > 1; }, 1500ms);
        // Usable, then lost before it settled: nothing to report.
        g_signal_emit_by_name(monitor, "network-changed", TRUE);
        g_signal_emit_by_name(monitor, "network-changed", FALSE);
        testing::spin_until([&] { return reports > 1; }, 2500ms);
        reports_after_loss = reports;
        invoke.webview.app().exit(0);
        return true;
    });
    const int code = run(b, [&](fw::App& app) -> Result<void> {
        TRY(fw::WindowBuilder(app, "net", fw::WebviewUrl::app("index.html")).inner_size(200, 100).build());
        return {};
    });
    ASSERT_EQ(code, 0);
    EXPECT_EQ(reports_after_loss, 1);
}

TEST_F(PageReload, TheHttpCacheIsInTheCacheFolderAndWebsiteDataStays) {
    namespace fs = std::filesystem;
    const fs::path data = m_dir.path() / "data" / "com.korvane.gtktest";
    const fs::path cache = m_dir.path() / "cache" / "com.korvane.gtktest";
    // What an earlier build left: its cache in the data folder.
    fs::create_directories(data / "webview-cache" / "WebKitCache");
    std::ofstream(data / "webview-cache" / "WebKitCache" / "record") << "old";
    m_pages["/index.html"] = "<!doctype html><script>window.__KORVANE__.invoke('loaded', {})</script>";
    std::string cache_dir;
    std::string data_dir;
    bool old_cache_gone = false;
    fw::Builder b;
    const std::string home = m_dir.path().string();
    b.environment(testing::only_environment(
        {{"HOME", home}, {"XDG_DATA_HOME", home + "/data"}, {"XDG_CACHE_HOME", home + "/cache"}}));
    b.register_scheme("korvane", [this](const fw::SchemeRequest& request) {
        return testing::html_page(m_pages[request.url.pathname()]);
    });
    b.invoke_handler([&](fw::Invoke& invoke) {
        invoke.responder.resolve("null");
        WebKitWebsiteDataManager* manager = webkit_web_view_get_website_data_manager(shown_web_view());
        cache_dir = webkit_website_data_manager_get_base_cache_directory(manager);
        data_dir = webkit_website_data_manager_get_base_data_directory(manager);
        old_cache_gone = testing::spin_until([&] { return !fs::exists(data / "webview-cache"); });
        invoke.webview.app().exit(0);
        return true;
    });
    const int code = run(b, [&](fw::App& app) -> Result<void> {
        TRY(fw::WindowBuilder(app, "cache", fw::WebviewUrl::app("index.html")).inner_size(200, 100).build());
        return {};
    });
    ASSERT_EQ(code, 0);
    EXPECT_EQ(cache_dir, (cache / "webview").string());
    EXPECT_EQ(data_dir, (data / "webview-data").string());
    EXPECT_TRUE(fs::is_directory(cache / "webview"));
    EXPECT_TRUE(old_cache_gone);
}

// A Wayland session without XWayland looks like no display at all: the error says what is needed. The
// display is opened before the single instance is taken, so such a start leaves nothing behind: no lock
// or socket in the runtime folder, nor, without one, a folder of its own in the temporary folder.
TEST(NoDisplay, TheErrorSaysThatX11OrXWaylandIsNeededAndNothingIsLeftBehind) {
    if (gdk_display_get_default() != nullptr) GTEST_SKIP() << "GTK is already open in this process";
    const testing::ScopedEnv no_display("DISPLAY", std::nullopt);
    const test::TempFolder dir("korvane-gtk");
    const std::filesystem::path runtime = dir.path() / "run";
    std::filesystem::create_directories(runtime);
    // This run's own identifier: the folder it would make in the temporary folder is named after it.
    const std::string identifier = "com.korvane.nodisplay-" + std::to_string(::getpid());
    const std::filesystem::path own_temporary =
        std::filesystem::path(g_get_tmp_dir()) / (identifier + "-" + std::to_string(::getuid()));
    for (const bool with_runtime : {true, false}) {
        SCOPED_TRACE(with_runtime ? "with XDG_RUNTIME_DIR" : "without XDG_RUNTIME_DIR");
        const testing::ScopedEnv runtime_folder(
            "XDG_RUNTIME_DIR", with_runtime ? std::optional<std::string>(runtime.string()) : std::nullopt);
        fw::Builder builder;
        builder.single_instance([](fw::App&, std::vector<std::string>, std::string) {});
        fw::AppConfig config = testing::single_window_config("index.html", 200, 100);
        config.identifier = identifier;
        auto app = builder.build(config, make_gtk_backend());
        ASSERT_FALSE(app.has_value());
        EXPECT_EQ(app.error(),
                  "cannot open the X11 display (DISPLAY is not set): this program needs an X11 session or "
                  "XWayland");
        EXPECT_TRUE(std::filesystem::is_empty(runtime));
        EXPECT_FALSE(std::filesystem::exists(own_temporary));
        std::error_code ignored;
        std::filesystem::remove_all(own_temporary, ignored);
    }
}

}  // namespace
}  // namespace korvane::gtk
