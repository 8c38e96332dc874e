#include "demo_sign_in.h"

#include <string>
#include <utility>
#include <vector>

#include "desktop/startup_state.h"
#include "framework/window.h"
#include "korvane/build_config.h"

namespace korvane::demo {

namespace {

std::string opener_page() {
    return std::string(R"HTML(<!DOCTYPE html><html><head><meta charset="utf-8"><title>Sign in</title></head>
<body style="font: 14px sans-serif; margin: 12px"><p id="status">Opening the sign-in window…</p><script>
(async () => {
  let entry;
  try { entry = { ok: true, value: await window.__KORVANE__.invoke("desktop_open_login", {}) }; }
  catch (e) { entry = { ok: false, error: String(e) }; }
  document.getElementById("status").textContent =
    "desktop_open_login: " + (entry.ok ? JSON.stringify(entry.value) : entry.error);
  await fetch("https://)HTML") +
           build_config::kServiceHost +
           R"HTML(/report", { method: "POST", mode: "no-cors",
    headers: { "Content-Type": "text/plain" },
    body: JSON.stringify({ page: "open-login", results: { desktop_open_login: entry } }) });
})();
</script></body></html>)HTML";
}

// Forwards every engine report, except that it answers the app's local scheme itself.
class OpenerSink final : public fw::EngineSink {
public:
    OpenerSink(fw::EngineSink& inner, std::string scheme) : m_inner(inner), m_scheme(std::move(scheme)) {}
    fw::SchemeResponse on_scheme_request(const std::string& scheme,
                                         const fw::SchemeRequest& request) override {
        if (scheme != m_scheme) return m_inner.on_scheme_request(scheme, request);
        if (request.url.pathname() != kSignInOpenerPath) return fw::SchemeResponse{404, {}, {}};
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

class OpenerBackend final : public fw::Backend {
public:
    explicit OpenerBackend(std::unique_ptr<fw::Backend> inner) : m_inner(std::move(inner)) {}

    Result<void> initialize(const fw::BackendSetup& setup, fw::EngineSink& sink) override {
        fw::BackendSetup with_local = setup;
        with_local.scheme_names.push_back(setup.config.local_scheme);
        m_sink = std::make_unique<OpenerSink>(sink, setup.config.local_scheme);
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
    std::unique_ptr<OpenerSink> m_sink;
};

}  // namespace

std::unique_ptr<fw::Backend> with_sign_in_opener(std::unique_ptr<fw::Backend> inner) {
    return std::make_unique<OpenerBackend>(std::move(inner));
}

Result<void> enter_sign_in_demo(fw::App& app) {
    auto* startup = app.state<desktop::DesktopStartupState>();
    if (startup == nullptr) return Err("no start-up state");
    TRY(startup->phase.with_lock_or("the start-up phase is unavailable", [](desktop::StartupPhase& phase) {
        phase = desktop::StartupPhase::LocalEntry;
    }));
    Result<fw::WindowHandle> opener = fw::WindowBuilder(app, "tray", fw::WebviewUrl::app(kSignInOpenerPath))
                                          .title("Sign in")
                                          .inner_size(360, 120)
                                          .build();
    if (!opener) return Err("cannot build the opener window: " + opener.error());
    return {};
}

}  // namespace korvane::demo
