// The login hand-over on real windows: the application (as the program assembles it, on the GTK
// backend, in this process) in local entry, a page of the app's own origin that asks for the login
// window, the dev service's "/desktop-login" page in that window signing in by itself, and the native
// session fetch against the dev service. The pages report their answers to the dev service.
//
// In process rather than the `korvane` executable, because a normal start always enters remote entry
// (and its HTTP client trusts only the system's authorities): the test puts the start-up phase where
// the login needs it and hands the dev service's certificate to the HTTP client. The app's own local
// origin has no pages in a remote-entry program, so a thin backend wrapper serves one page there.
//
// Needs the demo configuration (service host on loopback, the dev service's certificate trusted by
// WebKit); in a product configuration the test skips.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/application.h"
#include "dev_service.h"
#include "framework/backend.h"
#include "framework/gtk/gtk_backend.h"
#include "gtk/gtk_test_support.h"
#include "korvane/build_config.h"
#include "shell/startup_state.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOpenerPath = "/open-login.html";

// Served on the app's own origin in the "tray" window: asks for the login window as a page of the
// front end would, and reports the answer to the dev service (a simple cross-origin POST).
std::string opener_page() {
    return std::string(R"HTML(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><script>
(async () => {
  let entry;
  try { entry = { ok: true, value: await window.__KORVANE__.invoke("desktop_open_login", {}) }; }
  catch (e) { entry = { ok: false, error: String(e) }; }
  await fetch("https://)HTML") +
           build_config::kServiceHost +
           R"HTML(/report", { method: "POST", mode: "no-cors",
    headers: { "Content-Type": "text/plain" },
    body: JSON.stringify({ page: "open-login", results: { desktop_open_login: entry } }) });
})();
</script></body></html>)HTML";
}

// Forwards every engine report, except that it answers the app's local scheme itself.
class LocalPageSink final : public fw::EngineSink {
public:
    LocalPageSink(fw::EngineSink& inner, std::string scheme) : m_inner(inner), m_scheme(std::move(scheme)) {}
    fw::SchemeResponse on_scheme_request(const std::string& scheme,
                                         const fw::SchemeRequest& request) override {
        if (scheme != m_scheme) return m_inner.on_scheme_request(scheme, request);
        if (request.url.pathname() != kOpenerPath) return fw::SchemeResponse{404, {}, {}};
        const std::string html = opener_page();
        return fw::SchemeResponse{
            200, {{"Content-Type", "text/html; charset=utf-8"}}, fw::Bytes(html.begin(), html.end())};
    }
    void on_shortcut(const fw::Shortcut& shortcut, fw::ShortcutState state) override {
        m_inner.on_shortcut(shortcut, state);
    }
    void on_second_instance(std::vector<std::string> args, std::string cwd) override {
        m_inner.on_second_instance(std::move(args), std::move(cwd));
    }

private:
    fw::EngineSink& m_inner;
    std::string m_scheme;
};

// The GTK backend with the app's local scheme registered as well; everything else is passed on.
class LocalPageBackend final : public fw::Backend {
public:
    explicit LocalPageBackend(std::unique_ptr<fw::Backend> inner) : m_inner(std::move(inner)) {}

    Result<void> initialize(const fw::BackendSetup& setup, fw::EngineSink& sink) override {
        fw::BackendSetup with_local = setup;
        with_local.scheme_names.push_back(setup.config.local_scheme);
        m_sink = std::make_unique<LocalPageSink>(sink, setup.config.local_scheme);
        return m_inner->initialize(with_local, *m_sink);
    }
    Result<fw::InstanceRole> acquire_single_instance(const fw::BackendSetup& setup) override {
        return m_inner->acquire_single_instance(setup);
    }
    void release_single_instance() override { m_inner->release_single_instance(); }
    void run_loop() override { m_inner->run_loop(); }
    void quit_loop() override { m_inner->quit_loop(); }
    void post(std::function<void()> task) override { m_inner->post(std::move(task)); }
    Result<std::unique_ptr<fw::NativeWindow>> create_window(const fw::WindowSpec& spec, const Url& url,
                                                            fw::WindowSink& sink) override {
        return m_inner->create_window(spec, url, sink);
    }
    void get_cookies(const std::optional<Url>& url, CookiesDone done) override {
        m_inner->get_cookies(url, std::move(done));
    }
    void set_cookie(const fw::Cookie& cookie, CookieOpDone done) override {
        m_inner->set_cookie(cookie, std::move(done));
    }
    void delete_cookie(const fw::Cookie& cookie, CookieOpDone done) override {
        m_inner->delete_cookie(cookie, std::move(done));
    }
    Result<std::vector<fw::Monitor>> available_monitors() override { return m_inner->available_monitors(); }
    Result<std::optional<fw::Monitor>> primary_monitor() override { return m_inner->primary_monitor(); }
    Result<fw::PhysicalPosition<double>> cursor_position() override { return m_inner->cursor_position(); }
    Result<std::unique_ptr<fw::NativeTray>> create_tray(const fw::TraySpec& spec,
                                                        fw::TraySink& sink) override {
        return m_inner->create_tray(spec, sink);
    }
    Result<void> grab_shortcut(const fw::Shortcut& shortcut) override {
        return m_inner->grab_shortcut(shortcut);
    }
    Result<void> ungrab_shortcut(const fw::Shortcut& shortcut) override {
        return m_inner->ungrab_shortcut(shortcut);
    }
    Result<void> open_url(const std::string& url) override { return m_inner->open_url(url); }
    Result<void> open_path(const std::filesystem::path& path) override { return m_inner->open_path(path); }
    Result<void> reveal_item_in_dir(const std::filesystem::path& path) override {
        return m_inner->reveal_item_in_dir(path);
    }
    Result<void> destroy_posting(const std::string& label) override {
        return m_inner->destroy_posting(label);
    }
    void restart_process(const std::vector<std::string>& args) override { m_inner->restart_process(args); }
    void exit_process(int code, const std::string& message) override { m_inner->exit_process(code, message); }

private:
    std::unique_ptr<fw::Backend> m_inner;
    std::unique_ptr<LocalPageSink> m_sink;
};

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(DesktopLogin, TheLoginPageSignsInAndTheNativeSideConfirmsTheSession) {
    const std::string cert = build_config::kDevTrustCert;
    if (cert.empty()) GTEST_SKIP() << "needs the demo configuration (KORVANE_DEV_TRUST_CERT)";
    devservice::DevServiceOptions service_options;
    service_options.host = build_config::kServiceHost;
    service_options.cert_dir = std::filesystem::path(cert).parent_path().string();
    service_options.auto_sign_in = "Demo User";
    auto service = devservice::DevService::start(service_options);
    ASSERT_TRUE(service) << service.error();

    // A private home for the app's folders, WebKit's data and the single-instance lock.
    gtk::testing::TempDir home;
    const std::filesystem::path runtime = home.path() / "run";
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    g_setenv("HOME", home.path().c_str(), TRUE);
    g_setenv("XDG_RUNTIME_DIR", runtime.c_str(), TRUE);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        g_unsetenv(name);

    app::LaunchOptions options = app::default_launch_options({KORVANE_DESKTOP_EXE});
    const std::string home_text = home.path().string();
    options.env = [home_text](const std::string& name) -> std::optional<std::string> {
        if (name == "HOME") return home_text;
        return std::nullopt;
    };
    options.net.ca_bundle_path = cert;
    options.net.proxy = net::ProxyPolicy::Direct;

    std::mutex app_mutex;  // the handle is set on the loop's thread and used by the watcher
    std::optional<fw::App> app;
    std::atomic<bool> ended{false};
    std::vector<std::string> ready_errors;
    options.on_built = [&](const fw::App& built) {
        std::lock_guard lock(app_mutex);
        app = built;
    };
    options.on_run_event = [&](fw::App& running, const fw::RunEvent& event) {
        if (event.kind != fw::RunEventKind::Ready) return;
        auto* startup = running.state<shell::DesktopStartupState>();
        if (startup == nullptr) {
            ready_errors.push_back("no start-up state");
            running.exit(1);
            return;
        }
        (void)startup->phase.with_lock(
            [](shell::StartupPhase& phase) { phase = shell::StartupPhase::LocalEntry; });
        // A pop-over label with a page of the app's own origin: a trusted caller of desktop_open_login.
        auto opener =
            fw::WindowBuilder(running, "tray", fw::WebviewUrl::app(kOpenerPath)).inner_size(200, 100).build();
        if (!opener) {
            ready_errors.push_back("cannot build the opener window: " + opener.error());
            running.exit(1);
        }
    };

    // Ends the app once the login page has reported (or the time is up): the test's own thread runs the loop.
    std::optional<Json> login_report;
    std::thread watcher([&] {
        const auto deadline = std::chrono::steady_clock::now() + 150s;
        while (!ended && std::chrono::steady_clock::now() < deadline) {
            login_report = (*service)->wait_for_report("desktop-login", 200ms);
            if (login_report) break;
            // Without a login window there is nothing to wait for.
            auto opened = (*service)->wait_for_report("open-login", 0ms);
            if (opened && !opened->at("results").at("desktop_open_login").value("ok", false)) break;
        }
        std::lock_guard lock(app_mutex);
        if (!ended && app) app->exit(0);
    });
    const int code =
        app::run_application(std::make_unique<LocalPageBackend>(gtk::make_gtk_backend()), options);
    ended = true;
    watcher.join();

    EXPECT_EQ(code, 0);
    EXPECT_TRUE(ready_errors.empty()) << ready_errors.front();
    const std::optional<Json> opened = (*service)->wait_for_report("open-login", 0ms);
    ASSERT_TRUE(opened) << "the page of the app's origin did not report";
    EXPECT_EQ(opened->at("results").at("desktop_open_login"), Json::parse(R"({"ok": true, "value": null})"));

    ASSERT_TRUE(login_report) << "no report from /desktop-login";
    SCOPED_TRACE(login_report->dump(2));
    EXPECT_TRUE(login_report->at("desktop").get<bool>());
    EXPECT_TRUE(login_report->at("auto").get<bool>());
    const Json& results = login_report->at("results");
    EXPECT_EQ(results.at("desktop_login_context"),
              Json::parse(R"({"ok": true, "value": {"authOnly": true, "callbackPath": "/desktop-login"}})"));
    EXPECT_TRUE(results.at("sign_in").at("ok").get<bool>());
    EXPECT_EQ(results.at("sign_in").at("value").at("user").at("name"), "Demo User");
    EXPECT_EQ(results.at("desktop_login_confirm"),
              Json::parse(R"({"ok": true, "value": {"authenticated": true}})"));

    // The native fetch: the login window's cookie, the service origin, the uncached variant.
    const std::string origin = std::string("https://") + build_config::kServiceHost;
    std::vector<devservice::DevRequest> fetches;
    for (const auto& request : (*service)->api_requests()) {
        if (request.path == "/api/auth/get-session") fetches.push_back(request);
    }
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_EQ(fetches[0].query, "disableCookieCache=true");
    EXPECT_EQ(fetches[0].header("Origin"), origin);
    EXPECT_NE(fetches[0].header("Cookie").value_or("").find("better-auth.session_token="), std::string::npos);

    // The window-state plugin kept the login window, and no other.
    const Json saved = Json::parse(
        read_text(home.path() / ".config" / build_config::kIdentifier / "window-state.json"), nullptr, false);
    ASSERT_TRUE(saved.is_object()) << "no window-state file";
    EXPECT_TRUE(saved.contains("desktop-login")) << saved.dump();
    EXPECT_EQ(saved.size(), 1u) << saved.dump();
}

}  // namespace
}  // namespace korvane
