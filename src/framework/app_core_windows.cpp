// The engine's windows: the registry by label, the window-state plugin's captures and saves, and
// the events emitted to the windows' pages.
#include "framework/app_core.h"

#include <utility>

#include "base/json_text.h"
#include "framework/window_placement.h"

namespace korvane::fw::detail {

// ---- Windows ----

Result<WindowHandle> AppCore::build_window(WindowSpec spec) {
    const std::string label = spec.attributes.label;
    if (m_terminating) return Err(kLoopNotRunning);
    if (find_window(label)) return Err("a window with the label `" + label + "` already exists");
    if (m_window_state && m_window_state->handles(label)) {
        // Monitors that cannot be read leave no place to check a saved position against; the window
        // then opens where the program puts it.
        auto monitors = m_backend->available_monitors();
        m_window_state->restore(spec.attributes, monitors ? *monitors : std::vector<Monitor>{});
    }
    auto url = spec.attributes.url.resolve(m_config.local_scheme);
    if (!url) return Err(url.error());
    auto window = std::make_shared<WindowCore>(weak_from_this(), spec);
    auto native = m_backend->create_window(spec, *url, *window);
    if (!native) return Err(native.error());
    window->attach(std::move(*native));
    {
        std::lock_guard lock(m_windows_mutex);
        m_windows[label] = window;
    }
    return WindowHandle(window);
}

std::shared_ptr<WindowCore> AppCore::find_window(const std::string& label) const {
    std::lock_guard lock(m_windows_mutex);
    auto it = m_windows.find(label);
    if (it == m_windows.end() || !it->second->alive()) return nullptr;
    return it->second;
}

std::vector<std::shared_ptr<WindowCore>> AppCore::windows() const {
    std::lock_guard lock(m_windows_mutex);
    std::vector<std::shared_ptr<WindowCore>> out;
    for (const auto& [_, window] : m_windows) {
        if (window->alive()) out.push_back(window);
    }
    return out;
}

void AppCore::window_destroyed(WindowCore& window) {
    std::shared_ptr<WindowCore> removed;
    bool none_left = false;
    {
        std::lock_guard lock(m_windows_mutex);
        auto it = m_windows.find(window.label());
        if (it != m_windows.end() && it->second.get() == &window) {
            removed = it->second;
            m_windows.erase(it);
        }
        none_left = m_windows.empty();
    }
    // The native object reported from inside its own code; release it once that code has returned.
    if (removed) {
        post([removed] { removed->drop_native(); });
    }
    if (removed && none_left && m_loop_state == LoopState::Running && !m_exiting) {
        post([weak = weak_from_this()] {
            if (auto core = weak.lock()) core->request_exit(0);
        });
    }
}

// ---- Window state ----

void AppCore::set_up_window_state() {
    for (const auto& plugin : m_parts.plugins) {
        if (plugin.name != kWindowStatePluginName) continue;
        // Without a configuration folder there is nowhere to keep the state; the plugin then does nothing.
        auto folder = path().app_config_dir();
        if (!folder) return;
        m_window_state = std::make_unique<WindowStateStore>(parse_window_state_settings(plugin.settings),
                                                            *folder / kWindowStateFileName);
        m_window_state->load();
        return;
    }
}

void AppCore::capture_window_state(WindowCore& window) {
    if (!m_window_state || !m_window_state->handles(window.label())) return;
    NativeWindow* native = window.native();
    if (!native) return;
    auto snapshot = read_window_snapshot(*native);
    if (!snapshot) return;  // keeps what was captured last
    // A place whose title bar is off every monitor would bring the window back where it cannot be
    // dragged from: what was captured last stays. Monitors that cannot be read do not stop it.
    if (auto monitors = m_backend->available_monitors(); monitors && !monitors->empty()) {
        const double scale = snapshot->scale_factor > 0 ? snapshot->scale_factor : 1.0;
        const LogicalRect place{snapshot->position.x / scale, snapshot->position.y / scale,
                                snapshot->size.width / scale, snapshot->size.height / scale};
        if (!title_bar_on_a_monitor(place, *monitors)) return;
    }
    m_window_state->record(window.label(), *snapshot, window.attributes().decorations);
}

void AppCore::window_state_event(WindowCore& window, const WindowEvent& event) {
    if (!m_window_state || !m_window_state->handles(window.label())) return;
    switch (event.kind()) {
        case WindowEventKind::Moved:
        case WindowEventKind::Resized:
        case WindowEventKind::ScaleFactorChanged:
            // Kept in memory only: a drag reports many moves, and the file is written at the next
            // focus loss, close or exit.
            capture_window_state(window);
            break;
        case WindowEventKind::Focused:
            if (event.is_focused()) break;
            capture_window_state(window);
            m_window_state->save();
            break;
        case WindowEventKind::CloseRequested:
            capture_window_state(window);
            m_window_state->save();
            break;
        case WindowEventKind::Destroyed:
            // The native window no longer answers here; what was captured before is written.
            m_window_state->save();
            break;
        default:
            break;
    }
}

void AppCore::save_window_states() {
    if (!m_window_state) return;
    for (const auto& window : windows())
        capture_window_state(*window);
    m_window_state->save();
}

// ---- Emits ----

Result<void> AppCore::emit(const std::optional<std::string>& label, const std::string& event,
                           const Json& payload, const Json& source) {
    return emit_text(label, event, to_compact_text(payload), source);
}

Result<void> AppCore::emit_text(const std::optional<std::string>& label, const std::string& event,
                                std::string_view text, const Json& source) {
    if (!valid_event_name(event)) return Err("invalid event name");
    if (m_terminating) return Err(kLoopNotRunning);
    const std::string source_text = source.is_null() ? std::string() : to_compact_text(source);
    Result<void> outcome;
    for (const auto& window : windows()) {
        if (label && window->label() != *label) continue;
        NativeWindow* native = window->native();
        if (!native) continue;
        auto delivered = native->deliver_event(event, text, source_text);
        if (!delivered && outcome) outcome = Err(delivered.error());
    }
    return outcome;
}

}  // namespace korvane::fw::detail
