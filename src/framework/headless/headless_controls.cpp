// The driver's controls of the headless backend (headless_backend.h): failure injection, the
// environment a test sets, the readers of what was recorded, the triggers and the page driver. The
// backend contract it stands beside is headless_backend.cpp.
#include "framework/headless/headless_backend.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "framework/headless/headless_window.h"

namespace korvane::headless {

// ---- Failure injection ----

void HeadlessBackend::fail(Op op, std::string error, std::optional<std::string> label, int times) {
    // Failures are appended, so several can be queued for one op and an earlier one stays ahead of
    // a later one. The window and tray methods meet them through check_failure, which they call
    // before they change or record anything.
    std::lock_guard lock(m_mutex);
    m_failures.push_back({op, std::move(error), std::move(label), times});
}

void HeadlessBackend::clear_failures() {
    std::lock_guard lock(m_mutex);
    m_failures.clear();
}

// ---- Environment ----

void HeadlessBackend::set_monitors(std::vector<fw::Monitor> monitors, std::optional<std::size_t> primary) {
    // The list and the primary choice change under one lock, so a reader holding it can't pair new
    // monitors with the old primary.
    std::lock_guard lock(m_mutex);
    m_monitors = std::move(monitors);
    m_primary = primary;
}

void HeadlessBackend::set_cursor(fw::PhysicalPosition<double> position) {
    std::lock_guard lock(m_mutex);
    m_cursor = position;
}

void HeadlessBackend::set_secondary_instance(bool secondary) {
    std::lock_guard lock(m_mutex);
    m_secondary = secondary;
}

// Keyed by the shortcut's id, so marking one twice is the same as once and freeing one that isn't
// marked does nothing. This is separate from m_grabbed, the list that trigger_shortcut looks in.
void HeadlessBackend::set_shortcut_taken(const fw::Shortcut& shortcut, bool taken) {
    std::lock_guard lock(m_mutex);
    if (taken) {
        m_taken_shortcuts.insert(shortcut.id());
    } else {
        m_taken_shortcuts.erase(shortcut.id());
    }
}

// ---- Readers ----

std::optional<WindowState> HeadlessBackend::window(const std::string& label) const {
    std::lock_guard lock(m_mutex);
    auto it = m_windows.find(label);
    if (it == m_windows.end()) return std::nullopt;
    return *it->second.state;
}

std::vector<std::string> HeadlessBackend::window_labels() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    for (const auto& [label, _] : m_windows)
        out.push_back(label);
    return out;
}

std::vector<fw::WindowSpec> HeadlessBackend::built_windows() const {
    std::lock_guard lock(m_mutex);
    return m_built;
}

std::vector<EmitRecord> HeadlessBackend::emits() const {
    std::lock_guard lock(m_mutex);
    return m_emits;
}

// Filters by exact label and keeps the recorded order, so a test can compare sequences for one
// window.
std::vector<EmitRecord> HeadlessBackend::emits_to(const std::string& label) const {
    std::lock_guard lock(m_mutex);
    std::vector<EmitRecord> out;
    for (const auto& emit : m_emits) {
        if (emit.label == label) out.push_back(emit);
    }
    return out;
}

std::vector<ChannelRecord> HeadlessBackend::channel_messages() const {
    std::lock_guard lock(m_mutex);
    return m_channels;
}

std::vector<WindowOpRecord> HeadlessBackend::window_ops() const {
    std::lock_guard lock(m_mutex);
    return m_ops;
}

std::vector<std::string> HeadlessBackend::opened_urls() const {
    std::lock_guard lock(m_mutex);
    return m_opened_urls;
}

std::vector<std::string> HeadlessBackend::opened_paths() const {
    std::lock_guard lock(m_mutex);
    return m_opened_paths;
}

std::vector<std::string> HeadlessBackend::revealed_paths() const {
    std::lock_guard lock(m_mutex);
    return m_revealed;
}

std::vector<ExitRecord> HeadlessBackend::exits() const {
    std::lock_guard lock(m_mutex);
    return m_exits;
}

std::vector<std::filesystem::path> HeadlessBackend::restart_executables() const {
    std::lock_guard lock(m_mutex);
    return m_restart_executables;
}

std::vector<std::vector<std::string>> HeadlessBackend::restarts() const {
    std::lock_guard lock(m_mutex);
    return m_restarts;
}

std::optional<TrayRecord> HeadlessBackend::tray(const std::string& id) const {
    std::lock_guard lock(m_mutex);
    auto it = m_trays.find(id);
    if (it == m_trays.end()) return std::nullopt;
    return it->second.record;
}

std::vector<fw::Shortcut> HeadlessBackend::grabbed_shortcuts() const {
    std::lock_guard lock(m_mutex);
    return m_grabbed;
}

std::vector<std::string> HeadlessBackend::scheme_names() const {
    std::lock_guard lock(m_mutex);
    return m_scheme_names;
}

// Empties the logs of what was done, not the world they were done in: windows, trays, grabbed
// shortcuts, queued failures, built_windows() and the network query count stay. After it emits()
// is empty, while window() still finds the same windows.
void HeadlessBackend::clear_records() {
    std::lock_guard lock(m_mutex);
    m_emits.clear();
    m_channels.clear();
    m_ops.clear();
    m_opened_urls.clear();
    m_opened_paths.clear();
    m_revealed.clear();
    m_exits.clear();
    m_restarts.clear();
    m_restart_executables.clear();
}

void HeadlessBackend::set_tray_host(bool present) {
    {
        std::lock_guard lock(m_mutex);
        // Setting the value it already has reports nothing, so icons hear of changes alone.
        if (m_tray_host == present) return;
        m_tray_host = present;
    }
    // Every icon hears of it, as from a tray host that started or stopped.
    (void)run_on_loop([this, present] { report_tray_host(present, std::nullopt); });
}

// ---- Triggers ----

bool HeadlessBackend::change_window_state(const std::string& label,
                                          const std::function<void(WindowState&)>& change) {
    bool found = false;
    // The lambda captures locals by reference and found is read right after, so this relies on
    // run_on_loop having finished the function when it returns true.
    bool ran = run_on_loop([&] {
        std::lock_guard lock(m_mutex);
        auto it = m_windows.find(label);
        if (it == m_windows.end()) return;
        change(*it->second.state);
        found = true;
    });
    return ran && found;
}

bool HeadlessBackend::set_page_url(const std::string& label, const Url& url) {
    return change_window_state(label, [&](WindowState& state) {
        state.url = url;
        // HeadlessWindow::url() looks at the error first, so one left over from
        // set_page_url_unreadable would hide the new URL.
        state.url_error.reset();
    });
}

// The stored URL stays, but reads fail with this error until something sets a URL again:
// set_page_url, a navigation, or an invoke that brings its own URL.
bool HeadlessBackend::set_page_url_unreadable(const std::string& label, std::string error) {
    return change_window_state(label, [&](WindowState& state) { state.url_error = error; });
}

// Changes what webview_label() reports, while the window is still found under its own label.
bool HeadlessBackend::set_webview_label(const std::string& label, std::string webview_label) {
    return change_window_state(label, [&](WindowState& state) { state.webview_label = webview_label; });
}

// Updates the recorded state first and then calls the sink, so a handler that asks the window for
// its geometry gets the new values. Kinds other than the three handled here go to the sink alone:
// a close request sent this way closes nothing, which is the work of trigger_close.
bool HeadlessBackend::trigger_window_event(const std::string& label, const fw::WindowEvent& event) {
    bool found = false;
    bool ran = run_on_loop([&] {
        auto window = live_window(label);
        if (!window) return;
        found = true;
        {
            // What a window manager reports is where the window now is.
            std::lock_guard lock(m_mutex);
            if (event.kind() == fw::WindowEventKind::Moved) window->state->position = event.position();
            if (event.kind() == fw::WindowEventKind::Resized) window->state->size = event.size();
            // A scale change carries a new physical size as well, and both are stored under one
            // lock. An event with scale 2 and size 1600 by 1200 leaves exactly those values in the
            // state.
            if (event.kind() == fw::WindowEventKind::ScaleFactorChanged) {
                window->state->scale_factor = event.scale_factor();
                window->state->size = event.size();
            }
        }
        // Called without the lock, since a handler may call window methods that take it.
        window->sink->on_window_event(event);
    });
    return ran && found;
}

// Unlike an event passed to trigger_window_event, this also stores the focus flag, so is_focused()
// agrees with the event by the time the handler runs. No operation is recorded, because the app
// didn't ask for it.
bool HeadlessBackend::trigger_focus(const std::string& label, bool focused) {
    bool found = false;
    bool ran = run_on_loop([&] {
        auto window = live_window(label);
        if (!window) return;
        found = true;
        {
            std::lock_guard lock(m_mutex);
            window->state->focused = focused;
        }
        window->sink->on_window_event(fw::WindowEvent::focused(focused));
    });
    return ran && found;
}

bool HeadlessBackend::set_minimized(const std::string& label, bool minimized) {
    return change_window_state(label, [&](WindowState& state) {
        state.minimized = minimized;
        // A minimized window can't keep the focus. Restoring it doesn't give the focus back; that
        // takes trigger_focus or set_focus.
        if (minimized) state.focused = false;
    });
}

// Both flags are overwritten on each call, so passing false for fullscreen also ends an earlier
// fullscreen state.
bool HeadlessBackend::set_maximized(const std::string& label, bool maximized, bool fullscreen) {
    return change_window_state(label, [&](WindowState& state) {
        state.maximized = maximized;
        state.fullscreen = fullscreen;
    });
}

// Asks the sink first and destroys the window unless the handler prevents it. A prevented close
// still returns true, since the result says that a live window got the request, not that it
// closed. To learn whether it closed, read the window's state or the recorded operations.
bool HeadlessBackend::trigger_close(const std::string& label) {
    bool found = false;
    bool ran = run_on_loop([&] {
        auto window = live_window(label);
        if (!window) return;
        found = true;
        auto event = fw::WindowEvent::close_requested();
        window->sink->on_window_event(event);
        // The handler's answer comes back in the event object itself, so the same object that was
        // sent must be read here.
        if (event.close_prevented()) return;
        // The window manager closes the window: same path as the app's own destroy.
        {
            std::lock_guard lock(m_mutex);
            // The close handler may have destroyed the window already. Without this check the
            // destroy would be recorded and reported twice.
            if (window->state->destroyed) return;
            window->state->destroyed = true;
            window->state->visible = false;
            window->state->focused = false;
        }
        // The state is marked first, then the operation is recorded and the window given up, and
        // the sink hears last, so its handler finds all of that done.
        record_op(label, "destroy");
        window_gone(label, window->state);
        window->sink->on_window_event(fw::WindowEvent::destroyed());
    });
    return ran && found;
}

// Plays a navigation begun by the page: the sink decides, and on Allow the URL changes and a
// Started and a Finished load follow at once. Any other decision leaves the URL as it was and
// reports no load. Nullopt means that no decision was asked for, because no live window was found
// or the loop didn't run the function.
std::optional<fw::NavigationDecision> HeadlessBackend::trigger_navigation(const std::string& label,
                                                                          const Url& url) {
    std::optional<fw::NavigationDecision> decision;
    run_on_loop([&] {
        auto window = live_window(label);
        if (!window) return;
        decision = window->sink->on_navigation(url);
        if (*decision != fw::NavigationDecision::Allow) return;
        {
            std::lock_guard lock(m_mutex);
            // The sink's handler may have destroyed the window while deciding. The decision is
            // still returned, but a dead window gets no URL and no page loads.
            if (window->state->destroyed) return;
            window->state->url = url;
            window->state->url_error.reset();
        }
        window->sink->on_page_load({fw::PageLoadStage::Started, url, {}});
        window->sink->on_page_load({fw::PageLoadStage::Finished, url, {}});
    });
    return decision;
}

// Hands the request to the sink and builds no window itself, so true means that a live window was
// asked.
bool HeadlessBackend::trigger_new_window(const std::string& label, const Url& url) {
    bool found = false;
    bool ran = run_on_loop([&] {
        auto window = live_window(label);
        if (!window) return;
        found = true;
        window->sink->on_new_window(url);
    });
    return ran && found;
}

bool HeadlessBackend::trigger_tray_event(const std::string& id, const fw::TrayIconEvent& event) {
    bool found = false;
    bool ran = run_on_loop([&] {
        fw::TraySink* sink = live_tray_sink(id);
        if (sink == nullptr) return;
        found = true;
        fw::TrayIconEvent copy = event;
        // The id of the tray addressed replaces whatever the caller put in the event, so the sink
        // can't receive an event naming another icon.
        copy.id = id;
        sink->on_icon_event(copy);
    });
    return ran && found;
}

// The item id goes to the sink as given and isn't looked up in the tray's menu, so true tells that
// the tray is live, not that the item exists.
bool HeadlessBackend::trigger_menu_event(const std::string& tray_id, const std::string& item_id) {
    bool found = false;
    bool ran = run_on_loop([&] {
        fw::TraySink* sink = live_tray_sink(tray_id);
        if (sink == nullptr) return;
        found = true;
        sink->on_menu_event(item_id);
    });
    return ran && found;
}

bool HeadlessBackend::trigger_shortcut(const fw::Shortcut& shortcut, fw::ShortcutState state) {
    bool grabbed = false;
    bool ran = run_on_loop([&] {
        {
            std::lock_guard lock(m_mutex);
            // Looked up on the loop and under the lock, so the answer matches the grabs at the
            // moment the key would arrive. The lock ends before the engine is called, as its
            // handler may change grabs.
            grabbed = std::find(m_grabbed.begin(), m_grabbed.end(), shortcut) != m_grabbed.end();
        }
        if (grabbed && m_engine) m_engine->on_shortcut(shortcut, state);
    });
    return ran && grabbed;
}

// Returns whether the loop ran the function. It doesn't look at the flag of
// set_secondary_instance, so a test can send this without setting it.
bool HeadlessBackend::trigger_second_instance(std::vector<std::string> args, std::string cwd) {
    return run_on_loop([&] {
        if (m_engine) m_engine->on_second_instance(std::move(args), std::move(cwd));
    });
}

// Reports a Failed load alone, with no Started before it, and leaves the window's recorded URL
// unchanged.
bool HeadlessBackend::trigger_load_failure(const std::string& label, const Url& url, std::string error) {
    bool found = false;
    bool ran = run_on_loop([&] {
        auto window = live_window(label);
        if (!window) return;
        found = true;
        window->sink->on_page_load({fw::PageLoadStage::Failed, url, std::move(error)});
    });
    return ran && found;
}

// Stores the flag and tells nobody; trigger_network_available is the call that also notifies the
// engine.
void HeadlessBackend::set_network_available(bool available) {
    std::lock_guard lock(m_mutex);
    m_network_available = available;
}

std::size_t HeadlessBackend::network_queries() const {
    std::lock_guard lock(m_mutex);
    return m_network_queries;
}

bool HeadlessBackend::trigger_network_available() {
    // Set before the engine is told, so that the flag is already true while its handler runs.
    set_network_available(true);
    return run_on_loop([&] {
        if (m_engine) m_engine->on_network_available();
    });
}

// The result is empty when the scheme was not registered, there is no engine, or the loop didn't
// run the function. The engine is asked outside the lock, so its handler can use the backend
// freely.
std::optional<fw::SchemeResponse> HeadlessBackend::request_scheme(const std::string& scheme,
                                                                  fw::SchemeRequest request) {
    std::optional<fw::SchemeResponse> response;
    run_on_loop([&] {
        bool known = false;
        {
            std::lock_guard lock(m_mutex);
            known = std::find(m_scheme_names.begin(), m_scheme_names.end(), scheme) != m_scheme_names.end();
        }
        if (known && m_engine) response = m_engine->on_scheme_request(scheme, request);
    });
    return response;
}

// ---- Page driver ----

std::future<Answer> HeadlessBackend::invoke(const std::string& label, std::optional<Url> url,
                                            const std::string& command, fw::InvokePayload payload) {
    std::promise<Answer> promise;
    auto future = promise.get_future();
    auto shared = std::make_shared<std::promise<Answer>>(std::move(promise));
    bool ran = run_on_loop([&] {
        auto window = live_window(label);
        if (!window) {
            shared->set_value(Answer{Answer::Kind::NoWindow, {}, {}});
            return;
        }
        // A given URL becomes the page's URL before the command arrives, so a handler that reads
        // it sees the caller's choice. No navigation or page load is reported. Without one, the
        // current URL stays.
        if (url) {
            std::lock_guard lock(m_mutex);
            window->state->url = *url;
            window->state->url_error.reset();
        }
        auto reply = std::make_unique<HeadlessReply>(std::move(*shared));
        window->sink->on_ipc(fw::IpcRequest{command, std::move(payload)}, std::move(reply));
    });
    if (!ran) {
        // The promise may be settled or moved into a reply by now, and set_value then throws
        // future_error. That is ignored, because the answer is no longer this function's to give.
        try {
            shared->set_value(Answer{Answer::Kind::Unanswered, {}, {}});
        } catch (const std::future_error&) {
        }
    }
    return future;
}

// Empty text is sent as the JSON null, so a command without arguments still carries a valid
// payload, while "{}" goes through unchanged.
std::future<Answer> HeadlessBackend::invoke(const std::string& label, std::optional<Url> url,
                                            const std::string& command, const std::string& args_json_text) {
    // The text goes through as the page would send it, so readers see the same raw form.
    return invoke(label, std::move(url), command,
                  fw::InvokePayload::json_text(args_json_text.empty() ? "null" : args_json_text));
}

}  // namespace korvane::headless
