#include "framework/gtk/gtk_backend.h"

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "framework/core_commands.h"
#include "framework/gtk/clipboard.h"
#include "framework/gtk/cookie_store.h"
#include "framework/gtk/exit_signals.h"
#include "framework/gtk/global_shortcuts.h"
#include "framework/gtk/gtk_window.h"
#include "framework/gtk/main_thread.h"
#include "framework/gtk/monitors.h"
#include "framework/gtk/navigation_gate.h"
#include "framework/gtk/notification_client.h"
#include "framework/gtk/opener.h"
#include "framework/gtk/scheme_handler.h"
#include "framework/gtk/single_instance.h"
#include "framework/gtk/status_notifier.h"
#include "framework/gtk/web_context.h"
#include "framework/gtk/web_process_ended.h"
#include "framework/gtk/window_icon.h"

namespace korvane::gtk {

namespace {

// Why there is no window: a Wayland session without XWayland looks to this program like no display.
std::string no_display_message() {
    const char* display = std::getenv("DISPLAY");
    std::string text = "cannot open the X11 display";
    if (display == nullptr || *display == '\0') {
        text += " (DISPLAY is not set)";
    } else {
        text += " \"";
        text += display;
        text += "\"";
    }
    return text + ": this program needs an X11 session or XWayland";
}

// Website data (cookies, local storage, IndexedDB) stays in the data folder; WebKit's HTTP cache goes
// to the cache folder, which the user may clear. Builds before this one kept the cache in the data
// folder: that copy is removed in the background.
WebContextPaths web_context_paths(const fw::BackendSetup& setup) {
    WebContextPaths paths;
    if (setup.data_dir.empty()) return paths;
    paths.data_dir = (setup.data_dir / "webview-data").string();
    const std::filesystem::path old_cache = setup.data_dir / "webview-cache";
    if (setup.cache_dir.empty()) {
        paths.cache_dir = old_cache.string();
        return paths;
    }
    paths.cache_dir = (setup.cache_dir / "webview").string();
    std::error_code error;
    if (std::filesystem::is_directory(old_cache, error)) {
        std::thread([old_cache] {
            std::error_code ignored;
            std::filesystem::remove_all(old_cache, ignored);
        }).detach();
    }
    return paths;
}

class GtkBackend final : public fw::Backend {
public:
    ~GtkBackend() override {
        if (m_network_signal != 0)
            g_signal_handler_disconnect(g_network_monitor_get_default(), m_network_signal);
        if (m_network_settle != 0) g_source_remove(m_network_settle);
        m_shortcuts.reset();
        m_colour_scheme.reset();
        m_single_instance.release();
        m_gate.reset();
        if (m_context != nullptr) g_object_unref(m_context);
    }

    Result<void> initialize(const fw::BackendSetup& setup, fw::EngineSink& sink) override {
        m_sink = &sink;
        // Before the gate's socket is made (the single instance's, if any, is there already).
        watch_exit_signals();
        m_config = setup.config;
        TRY(open_display());
        set_program_window_identity();
        // The program's own pages follow the desktop's dark preference, also where only the settings
        // portal knows it.
        m_colour_scheme = DesktopColourScheme::follow();

        m_context = TRY(create_web_context(web_context_paths(setup)));
        set_web_process_ended_page(m_context, setup.web_process_ended_page);
        // Before any web process starts: each one loads the program's web-process module at its start.
        m_gate = TRY(NavigationGate::start(
            m_context, setup.config.identifier.empty() ? std::string("korvane") : setup.config.identifier));
        m_scheme_names = setup.scheme_names;
        for (const auto& name : setup.scheme_names) {
            // Every scheme of the app serves the app's own pages, which need a secure context; only the
            // local origin is fetched from with CORS.
            register_scheme(m_context, name, SchemeSecurity::SecureCorsEnabled,
                            [this, name](const SchemeCall& call) { return answer_scheme(name, call); });
        }
        m_network_signal = g_signal_connect(g_network_monitor_get_default(), "network-changed",
                                            G_CALLBACK(on_network_changed), this);
        // The first page asks for the notification permission before it reports; its bus handshake
        // is done meanwhile, beside the window's build.
        m_session_bus = PreparedSessionBus::open();
        return {};
    }

    Result<fw::InstanceRole> acquire_single_instance(const fw::BackendSetup& setup) override {
        if (!setup.single_instance) return fw::InstanceRole::Primary;
        // Before the lock and its folder are made: a start that cannot open the display leaves nothing.
        TRY(open_display());
        m_single_instance.set_before_listening([this] { watch_exit_signals(); });
        auto role = TRY(
            m_single_instance.acquire(setup.config.identifier.empty() ? "korvane" : setup.config.identifier,
                                      setup.args, [this](std::vector<std::string> args, std::string cwd) {
                                          if (m_sink != nullptr)
                                              m_sink->on_second_instance(std::move(args), std::move(cwd));
                                      }));
        return role == InstanceRole::Primary ? fw::InstanceRole::Primary : fw::InstanceRole::Secondary;
    }

    void release_single_instance() override { m_single_instance.release(); }

    void run_loop() override {
        // A signal caught while the program started is reported before the start-up runs, whenever the
        // watch's thread hands it on: the start-up then builds nothing and the loop ends at once.
        if (m_exit_signals && m_sink != nullptr) {
            if (const std::optional<int> signal = ExitSignalWatch::caught()) m_sink->on_exit_signal(*signal);
        }
        gtk_main();
        m_posts.close();
    }

    void quit_loop() override {
        if (gtk_main_level() > 0) gtk_main_quit();
    }

    void post(std::function<void()> task) override { m_posts.post(std::move(task)); }

    Result<std::unique_ptr<fw::NativeWindow>> create_window(const fw::WindowSpec& spec, const Url& url,
                                                            fw::WindowSink& sink) override {
        if (m_context == nullptr) return Err("the backend is not initialised");
        auto window = TRY(GtkNativeWindow::create(m_context, spec, url, sink, m_scheme_names));
        // Scheme requests name the webview that asked by this label.
        g_object_set_data_full(G_OBJECT(window->web_view()), kLabelKey,
                               g_strdup(spec.attributes.label.c_str()), g_free);
        return std::unique_ptr<fw::NativeWindow>(std::move(window));
    }

    void get_cookies(const std::optional<Url>& url, CookiesDone done) override {
        gtk::get_cookies(cookie_manager(), url, std::move(done));
    }
    void set_cookie(const fw::Cookie& cookie, CookieOpDone done) override {
        gtk::set_cookie(cookie_manager(), cookie, std::move(done));
    }
    void delete_cookie(const fw::Cookie& cookie, CookieOpDone done) override {
        gtk::delete_cookie(cookie_manager(), cookie, std::move(done));
    }

    Result<std::vector<fw::Monitor>> available_monitors() override { return gtk::available_monitors(); }
    Result<std::optional<fw::Monitor>> primary_monitor() override { return gtk::primary_monitor(); }
    Result<fw::PhysicalPosition<double>> cursor_position() override { return gtk::cursor_position(); }
    bool network_available() override {
        return g_network_monitor_get_network_available(g_network_monitor_get_default()) != FALSE;
    }

    Result<std::unique_ptr<fw::NativeTray>> create_tray(const fw::TraySpec& spec,
                                                        fw::TraySink& sink) override {
        // A connection of its own per icon: its unique name and object paths belong to that icon alone.
        // Opened in the background: the icon is built before the main loop first runs, which the
        // first window's page waits for.
        std::string address;
        if (gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            address = found;
            g_free(found);
        }
        return std::unique_ptr<fw::NativeTray>(std::make_unique<StatusNotifierItem>(address, spec, sink));
    }

    // Any thread: m_config and m_session_bus are written once, by initialize, before the application
    // is handed out.
    std::unique_ptr<fw::ToastClient> create_toast_client() override {
        return make_desktop_bus_toast_client(
            DesktopBusOptions{"", m_config.product_name, m_config.identifier, m_session_bus});
    }

    Result<void> grab_shortcut(const fw::Shortcut& shortcut) override {
        if (!m_shortcuts) {
            m_shortcuts =
                std::make_unique<GlobalShortcuts>([this](const fw::Shortcut& s, fw::ShortcutState state) {
                    if (m_sink != nullptr) m_sink->on_shortcut(s, state);
                });
        }
        return m_shortcuts->grab(shortcut);
    }

    Result<void> ungrab_shortcut(const fw::Shortcut& shortcut) override {
        if (!m_shortcuts) return Err("the shortcut " + shortcut.to_string() + " is not registered");
        return m_shortcuts->ungrab(shortcut);
    }

    void read_clipboard_text(ClipboardTextDone done) override { gtk::read_clipboard_text(std::move(done)); }
    void read_clipboard_image(ClipboardImageDone done) override {
        gtk::read_clipboard_image(std::move(done), fw::detail::kMaxClipboardImageBytes);
    }
    void open_url(const std::string& url, OpenDone done) override { gtk::open_url(url, std::move(done)); }
    void open_path(const std::filesystem::path& path, OpenDone done) override {
        gtk::open_path(path, std::move(done));
    }
    void reveal_item_in_dir(const std::filesystem::path& path, OpenDone done) override {
        gtk::reveal_item_in_dir(path, std::move(done));
    }
    void open_notification_settings(const std::string& fallback_uri, OpenDone done) override {
        gtk::open_notification_settings(fallback_uri, std::move(done));
    }

    void restart_process(const std::filesystem::path& executable,
                         const std::vector<std::string>& args) override {
        // The new process must find the single-instance lock free, or it would hand itself to us.
        m_single_instance.release();
        // The new image has this process's id, so its start would take this gate's socket for a live
        // program's and leave it: the socket goes now.
        m_gate.reset();
        std::vector<char*> argv;
        for (const auto& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        std::fflush(nullptr);
        // This thread never returns to the loop that a signal's quit would run on: a signal caught
        // during the restart ends the program here instead, with nothing left to remove and the status
        // its quit gives; one that comes from now on does the same in its handler.
        if (const std::optional<int> signal = ExitSignalWatch::seal_for_exec()) _exit(128 + *signal);
        // The running image by default; after an update the installed file, as /proc/self/exe still
        // names the replaced one.
        const std::string program = executable.empty() ? std::string("/proc/self/exe") : executable.string();
        execv(program.c_str(), argv.data());
        std::fprintf(stderr, "failed to restart: %s\n", std::strerror(errno));
        std::exit(1);
    }

    void exit_process(int code, const std::string& message) override {
        if (!message.empty()) std::fprintf(stderr, "%s\n", message.c_str());
        std::fflush(nullptr);
        std::exit(code);
    }

private:
    static constexpr const char* kLabelKey = "korvane-webview-label";
    // A link that comes up reports several changes within moments, and its routes and name servers
    // settle meanwhile: one report once it has been quiet this long.
    static constexpr guint kNetworkSettleMs = 1000;

    static void on_network_changed(GNetworkMonitor*, gboolean available, gpointer data) {
        auto* self = static_cast<GtkBackend*>(data);
        if (self->m_network_settle != 0) g_source_remove(self->m_network_settle);
        self->m_network_settle = 0;
        if (!available) return;
        self->m_network_settle = g_timeout_add(kNetworkSettleMs, on_network_settled, self);
    }

    // Ended by a signal, the program goes as its quit ends it (windows closed, its sockets removed),
    // not in the middle of its work: watched from before it makes the first socket it must remove, so
    // that a signal during its start-up ends it the same way once its loop runs, before any window is
    // built, and one during a restart ends it instead of the restart. A second signal ends it at once.
    void watch_exit_signals() {
        if (m_exit_signals) return;
        m_exit_signals = std::make_unique<ExitSignalWatch>([this](int signal) {
            m_posts.post([this, signal] {
                if (m_sink != nullptr) m_sink->on_exit_signal(signal);
            });
        });
    }

    // Window positions, the cursor and global shortcuts exist only on X11 (XWayland included).
    static Result<void> open_display() {
        if (gdk_display_get_default() != nullptr) return {};
        // Once: GDK keeps a copy of the list for the life of the process.
        static std::once_flag x11_only;
        std::call_once(x11_only, [] { gdk_set_allowed_backends("x11"); });
        if (!gtk_init_check(nullptr, nullptr)) return Err(no_display_message());
        return {};
    }

    static gboolean on_network_settled(gpointer data) {
        auto* self = static_cast<GtkBackend*>(data);
        self->m_network_settle = 0;
        if (self->m_sink != nullptr) self->m_sink->on_network_available();
        return G_SOURCE_REMOVE;
    }

    WebKitCookieManager* cookie_manager() const {
        return webkit_website_data_manager_get_cookie_manager(
            webkit_web_context_get_website_data_manager(m_context));
    }

    SchemeAnswer answer_scheme(const std::string& scheme, const SchemeCall& call) {
        auto url = Url::parse(call.url);
        if (!url.has_value() || m_sink == nullptr) return {400, {{"Content-Type", "text/plain"}}, {}};
        fw::SchemeRequest request;
        request.method = call.method;
        request.url = std::move(url).value();
        request.headers = call.headers;
        request.body = call.body;
        if (call.view != nullptr) {
            if (const auto* label =
                    static_cast<const char*>(g_object_get_data(G_OBJECT(call.view), kLabelKey))) {
                request.webview_label = label;
            }
        }
        fw::SchemeResponse response = m_sink->on_scheme_request(scheme, request);
        return {response.status, std::move(response.headers), std::move(response.body)};
    }

    fw::EngineSink* m_sink = nullptr;
    fw::AppConfig m_config;
    MainLoopPosts m_posts;
    WebKitWebContext* m_context = nullptr;
    // Top-level http(s) requests of every window are judged here before they leave.
    std::unique_ptr<NavigationGate> m_gate;
    std::shared_ptr<PreparedSessionBus> m_session_bus;  // the first toast client's connection, opened ahead
    std::vector<std::string> m_scheme_names;
    SingleInstance m_single_instance;
    std::unique_ptr<GlobalShortcuts> m_shortcuts;
    std::unique_ptr<DesktopColourScheme> m_colour_scheme;
    gulong m_network_signal = 0;
    guint m_network_settle = 0;
    // Last: the signals are watched until the sockets are gone.
    std::unique_ptr<ExitSignalWatch> m_exit_signals;
};

}  // namespace

std::unique_ptr<fw::Backend> make_gtk_backend() {
    return std::make_unique<GtkBackend>();
}

}  // namespace korvane::gtk
