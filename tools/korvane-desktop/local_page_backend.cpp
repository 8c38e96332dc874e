#include "local_page_backend.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace korvane::demo {

namespace {

// Forwards every engine report, except that it answers the app's local scheme itself.
class LocalPageSink final : public fw::EngineSink {
public:
    LocalPageSink(fw::EngineSink& inner, std::string scheme, const LocalPages& pages)
        : m_inner(inner), m_scheme(std::move(scheme)), m_pages(pages) {}
    fw::SchemeResponse on_scheme_request(const std::string& scheme,
                                         const fw::SchemeRequest& request) override {
        if (scheme != m_scheme) return m_inner.on_scheme_request(scheme, request);
        std::optional<fw::SchemeResponse> page = m_pages(request);
        if (!page) return fw::SchemeResponse{404, {}, {}};
        return std::move(*page);
    }
    void on_shortcut(const fw::Shortcut& shortcut, fw::ShortcutState state) override {
        m_inner.on_shortcut(shortcut, state);
    }
    void on_second_instance(std::vector<std::string> args, std::string cwd) override {
        m_inner.on_second_instance(std::move(args), std::move(cwd));
    }
    void on_network_available() override { m_inner.on_network_available(); }

private:
    fw::EngineSink& m_inner;
    std::string m_scheme;
    const LocalPages& m_pages;
};

class LocalPageBackend final : public fw::Backend {
public:
    LocalPageBackend(std::unique_ptr<fw::Backend> inner, LocalPages pages, WindowSinkWrapper wrap_sink)
        : m_inner(std::move(inner)), m_pages(std::move(pages)), m_wrap_sink(std::move(wrap_sink)) {}

    Result<void> initialize(const fw::BackendSetup& setup, fw::EngineSink& sink) override {
        fw::BackendSetup with_local = setup;
        // The application registers its local origin itself (the embedded front end serves it); the
        // wrapper only takes over its answers. A second registration of the same scheme is refused by
        // WebKit with a warning on every start.
        const std::vector<std::string>& names = setup.scheme_names;
        if (std::find(names.begin(), names.end(), setup.config.local_scheme) == names.end())
            with_local.scheme_names.push_back(setup.config.local_scheme);
        m_sink = std::make_unique<LocalPageSink>(sink, setup.config.local_scheme, m_pages);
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
        if (!m_wrap_sink) return m_inner->create_window(spec, url, sink);
        m_window_sinks.push_back(m_wrap_sink(sink));
        return m_inner->create_window(spec, url, *m_window_sinks.back());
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
    void read_clipboard_text(ClipboardTextDone done) override {
        m_inner->read_clipboard_text(std::move(done));
    }
    void read_clipboard_image(ClipboardImageDone done) override {
        m_inner->read_clipboard_image(std::move(done));
    }
    std::unique_ptr<fw::ToastClient> create_toast_client() override { return m_inner->create_toast_client(); }
    Result<bool> open_notification_settings() override { return m_inner->open_notification_settings(); }
    Result<void> open_url(const std::string& url) override { return m_inner->open_url(url); }
    Result<void> open_path(const std::filesystem::path& path) override { return m_inner->open_path(path); }
    Result<void> reveal_item_in_dir(const std::filesystem::path& path) override {
        return m_inner->reveal_item_in_dir(path);
    }
    Result<void> destroy_posting(const std::string& label) override {
        return m_inner->destroy_posting(label);
    }
    void restart_process(const std::filesystem::path& executable,
                         const std::vector<std::string>& args) override {
        m_inner->restart_process(executable, args);
    }
    void exit_process(int code, const std::string& message) override { m_inner->exit_process(code, message); }

private:
    std::unique_ptr<fw::Backend> m_inner;
    LocalPages m_pages;
    WindowSinkWrapper m_wrap_sink;
    std::unique_ptr<LocalPageSink> m_sink;
    std::vector<std::unique_ptr<fw::WindowSink>> m_window_sinks;
};

}  // namespace

std::unique_ptr<fw::Backend> with_local_pages(std::unique_ptr<fw::Backend> inner, LocalPages pages,
                                              WindowSinkWrapper wrap_sink) {
    return std::make_unique<LocalPageBackend>(std::move(inner), std::move(pages), std::move(wrap_sink));
}

fw::SchemeResponse html_response(const std::string& html) {
    return fw::SchemeResponse{
        200, {{"Content-Type", "text/html; charset=utf-8"}}, fw::Bytes(html.begin(), html.end())};
}

}  // namespace korvane::demo
