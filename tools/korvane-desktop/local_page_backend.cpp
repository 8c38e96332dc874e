/*
 * Steps between the application and an engine backend by replacing the sinks that go down through
 * initialize and create_window. A scheme request coming up from the engine is compared by scheme
 * name, then either answered from the page callback or passed on to the application's own sink.
 * Window reports take a similar detour when a sink wrapper was given. The backend object owns the
 * callback and the replacement sinks, and the engine side holds only references to them.
 */
#include "local_page_backend.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "framework/forwarding_backend.h"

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
        // An empty answer ends here as a bare 404; the application's sink is not asked, so `pages`
        // must cover every path of the scheme that should load.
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
    void on_exit_signal(int signal) override { m_inner.on_exit_signal(signal); }

private:
    fw::EngineSink& m_inner;
    std::string m_scheme;
    // Refers to the backend's own m_pages, so this sink must not be used after that backend is
    // gone.
    const LocalPages& m_pages;
};

class LocalPageBackend final : public fw::ForwardingBackend {
public:
    LocalPageBackend(std::unique_ptr<fw::Backend> inner, LocalPages pages, WindowSinkWrapper wrap_sink)
        : ForwardingBackend(std::move(inner)), m_pages(std::move(pages)), m_wrap_sink(std::move(wrap_sink)) {}

    Result<void> initialize(const fw::BackendSetup& setup, fw::EngineSink& sink) override {
        fw::BackendSetup with_local = setup;
        // The application registers its local origin itself (the embedded front end serves it); the
        // wrapper only takes over its answers. A second registration of the same scheme is refused by
        // WebKit with a warning on every start.
        const std::vector<std::string>& names = setup.scheme_names;
        if (std::find(names.begin(), names.end(), setup.config.local_scheme) == names.end())
            with_local.scheme_names.push_back(setup.config.local_scheme);
        // Has to exist before the inner initialize runs, which receives it by reference in place
        // of the application's sink.
        m_sink = std::make_unique<LocalPageSink>(sink, setup.config.local_scheme, m_pages);
        return inner().initialize(with_local, *m_sink);
    }
    Result<std::unique_ptr<fw::NativeWindow>> create_window(const fw::WindowSpec& spec, const Url& url,
                                                            fw::WindowSink& sink) override {
        if (!m_wrap_sink) return inner().create_window(spec, url, sink);
        // Holding the sinks by pointer keeps references given to earlier windows valid when the
        // vector grows, since only the pointers move.
        m_window_sinks.push_back(m_wrap_sink(sink));
        return inner().create_window(spec, url, *m_window_sinks.back());
    }

private:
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

// The body is copied by the string's length, so a null byte in `html` would not cut it short.
fw::SchemeResponse html_response(const std::string& html) {
    return fw::SchemeResponse{
        200, {{"Content-Type", "text/html; charset=utf-8"}}, fw::Bytes(html.begin(), html.end())};
}

}  // namespace korvane::demo
