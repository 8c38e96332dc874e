/*
 * Acts as a window, a tray icon and an IPC reply without a desktop, by changing recorded state and
 * logging what was asked. A window operation first checks for an injected failure, then changes
 * the shared WindowState under the backend's mutex, then records itself. Sinks are called with the
 * mutex released, because their handlers may come back into these methods. The state is shared
 * with the backend, so changes made by a test's triggers show up in the window's queries.
 */
#include "framework/headless/headless_window.h"

#include <cmath>
#include <utility>

namespace korvane::headless {

// The label is copied once under the lock, so later calls can use m_label without taking it.
HeadlessWindow::HeadlessWindow(HeadlessBackend& backend, std::shared_ptr<WindowState> state,
                               fw::WindowSink& sink)
    : m_backend(backend), m_state(std::move(state)), m_sink(sink) {
    std::lock_guard lock(m_backend.mutex());
    m_label = m_state->attributes.label;
}

HeadlessWindow::~HeadlessWindow() = default;

// Runs an operation that only alters state: an injected failure returns before anything changes or
// is recorded, so a failed call leaves no trace in window_ops().
Result<void> HeadlessWindow::simple_op(Op op, const char* name,
                                       const std::function<void(WindowState&)>& change) {
    if (auto error = m_backend.check_failure(op, m_label)) return Err(*error);
    {
        std::lock_guard lock(m_backend.mutex());
        change(*m_state);
    }
    m_backend.record_op(m_label, name);
    return {};
}

// T is named by each caller, since it can't be deduced from a lambda passed as std::function.
// Queries can fail by injection but aren't recorded as operations.
template <typename T>
Result<T> HeadlessWindow::query(Op op, const std::function<T(const WindowState&)>& read) {
    if (auto error = m_backend.check_failure(op, m_label)) return Err(*error);
    std::lock_guard lock(m_backend.mutex());
    return read(*m_state);
}

Result<void> HeadlessWindow::show() {
    return simple_op(Op::Show, "show", [](WindowState& s) { s.visible = true; });
}

// Hiding also drops the focus, and show() doesn't give it back.
Result<void> HeadlessWindow::hide() {
    return simple_op(Op::Hide, "hide", [](WindowState& s) {
        s.visible = false;
        s.focused = false;
    });
}

// Focusing restores a minimized window but doesn't make a hidden one visible; that needs show().
Result<void> HeadlessWindow::set_focus() {
    return simple_op(Op::Focus, "set_focus", [](WindowState& s) {
        s.focused = true;
        s.minimized = false;
    });
}

Result<void> HeadlessWindow::unminimize() {
    return simple_op(Op::Unminimize, "unminimize", [](WindowState& s) { s.minimized = false; });
}

// The request is recorded before the sink is asked, so "close" is logged even if a handler
// prevents it, and the call still succeeds. An unprevented close logs "close" and then "destroy".
Result<void> HeadlessWindow::close() {
    if (auto error = m_backend.check_failure(Op::Close, m_label)) return Err(*error);
    m_backend.record_op(m_label, "close");
    request_close();
    return {};
}

void HeadlessWindow::request_close() {
    auto event = fw::WindowEvent::close_requested();
    m_sink.on_window_event(event);
    if (!event.close_prevented()) destroy();
}

void HeadlessWindow::destroy() {
    {
        std::lock_guard lock(m_backend.mutex());
        // Makes a second destroy do nothing, for instance when the close handler destroyed the
        // window and request_close then gets here too. The Destroyed event is therefore sent once.
        if (m_state->destroyed) return;
        m_state->destroyed = true;
        m_state->visible = false;
        m_state->focused = false;
    }
    m_backend.record_op(m_label, "destroy");
    m_backend.window_gone(m_label, m_state);
    m_sink.on_window_event(fw::WindowEvent::destroyed());
}

Result<bool> HeadlessWindow::is_visible() {
    return query<bool>(Op::QueryState, [](const WindowState& s) { return s.visible; });
}
Result<bool> HeadlessWindow::is_focused() {
    return query<bool>(Op::QueryState, [](const WindowState& s) { return s.focused; });
}
Result<bool> HeadlessWindow::is_minimized() {
    return query<bool>(Op::QueryState, [](const WindowState& s) { return s.minimized; });
}
Result<bool> HeadlessWindow::is_maximized() {
    return query<bool>(Op::QueryState, [](const WindowState& s) { return s.maximized; });
}
Result<bool> HeadlessWindow::is_fullscreen() {
    return query<bool>(Op::QueryState, [](const WindowState& s) { return s.fullscreen; });
}
Result<fw::PhysicalPosition<int32_t>> HeadlessWindow::outer_position() {
    return query<fw::PhysicalPosition<int32_t>>(Op::Geometry,
                                                [](const WindowState& s) { return s.position; });
}
Result<fw::PhysicalSize<uint32_t>> HeadlessWindow::inner_size() {
    return query<fw::PhysicalSize<uint32_t>>(Op::Geometry, [](const WindowState& s) { return s.size; });
}
Result<double> HeadlessWindow::scale_factor() {
    return query<double>(Op::Geometry, [](const WindowState& s) { return s.scale_factor; });
}

Result<void> HeadlessWindow::set_size(fw::LogicalSize size) {
    if (auto error = m_backend.check_failure(Op::SetSize, m_label)) return Err(*error);
    std::string detail;
    {
        std::lock_guard lock(m_backend.mutex());
        // Logical size times scale, rounded to whole pixels with halves going up; negative sizes
        // become 0. At scale 1.5, 333 by 200 gives 499.5 and 300, stored and recorded as
        // "500x300".
        m_state->size = {
            static_cast<uint32_t>(std::lround(std::max(0.0, size.width) * m_state->scale_factor)),
            static_cast<uint32_t>(std::lround(std::max(0.0, size.height) * m_state->scale_factor))};
        detail = std::to_string(m_state->size.width) + "x" + std::to_string(m_state->size.height);
    }
    m_backend.record_op(m_label, "set_size", detail);
    return {};
}

Result<void> HeadlessWindow::set_position(fw::LogicalPosition position) {
    if (auto error = m_backend.check_failure(Op::SetPosition, m_label)) return Err(*error);
    std::string detail;
    {
        std::lock_guard lock(m_backend.mutex());
        // Negative coordinates are kept, as a window may lie left of or above the origin. Halves
        // round away from zero: at scale 1.5, -5 gives -7.5 and is stored as -8.
        m_state->position = {static_cast<int32_t>(std::lround(position.x * m_state->scale_factor)),
                             static_cast<int32_t>(std::lround(position.y * m_state->scale_factor))};
        detail = std::to_string(m_state->position.x) + "," + std::to_string(m_state->position.y);
    }
    m_backend.record_op(m_label, "set_position", detail);
    return {};
}

// The URL changes at once, so url() gives the new one before any page load is reported. Unlike
// trigger_navigation, this doesn't ask the sink's on_navigation.
Result<void> HeadlessWindow::navigate(const Url& url) {
    if (auto error = m_backend.check_failure(Op::Navigate, m_label)) return Err(*error);
    {
        std::lock_guard lock(m_backend.mutex());
        m_state->url = url;
        m_state->url_error.reset();
        m_state->navigations.push_back(url.href());
    }
    m_backend.record_op(m_label, "navigate", url.href());
    // Page loads are reported later, as a real webview reports them from its loop.
    m_backend.post([this, url, state = m_state] {
        {
            std::lock_guard lock(m_backend.mutex());
            if (state->destroyed) return;
        }
        m_sink.on_page_load({fw::PageLoadStage::Started, url, {}});
        {
            std::lock_guard lock(m_backend.mutex());
            // Checked again because the handler of the Started load may have destroyed the window,
            // and a destroyed window must not report Finished.
            if (state->destroyed) return;
        }
        m_sink.on_page_load({fw::PageLoadStage::Finished, url, {}});
    });
    return {};
}

Result<Url> HeadlessWindow::url() {
    if (auto error = m_backend.check_failure(Op::ReadUrl, m_label)) return Err(*error);
    std::lock_guard lock(m_backend.mutex());
    // The error wins over a stored URL, which is why the code that sets a URL also clears the
    // error.
    if (m_state->url_error) return Err(*m_state->url_error);
    if (!m_state->url) return Err("the page URL cannot be read");
    return *m_state->url;
}

std::string HeadlessWindow::webview_label() {
    std::lock_guard lock(m_backend.mutex());
    return m_state->webview_label;
}

Result<void> HeadlessWindow::deliver_event(std::string_view event, std::string_view payload_json,
                                           std::string_view source_json) {
    if (auto error = m_backend.check_failure(Op::Emit, m_label)) return Err(*error);
    // Payloads are stored parsed, so tests compare values and not spelling. An empty source
    // becomes a null Json instead of being parsed, as empty text is not valid JSON.
    m_backend.record_emit({m_label, std::string(event), Json::parse(payload_json),
                           source_json.empty() ? Json() : Json::parse(source_json)});
    return {};
}

Result<void> HeadlessWindow::deliver_channel_message(uint64_t id, std::string_view message_json) {
    if (auto error = m_backend.check_failure(Op::ChannelSend, m_label)) return Err(*error);
    m_backend.record_channel({m_label, id, Json::parse(message_json)});
    return {};
}

Result<void> HeadlessTray::set_visible(bool visible) {
    if (auto error = m_backend.check_failure(Op::TraySetVisible, m_id)) return Err(*error);
    m_backend.record_tray_visible(m_id, visible);
    return {};
}

// Needs three things at once: the tray is still recorded, it is set visible, and a tray host is
// present. A visible icon without a host is not displayed.
bool HeadlessTray::is_displayed() {
    const std::optional<TrayRecord> record = m_backend.tray(m_id);
    return record.has_value() && record->visible && m_backend.tray_host();
}

// A handler that drops the reply without settling it still completes the future, so a test waiting
// on it gets Unanswered and not a broken promise.
HeadlessReply::~HeadlessReply() {
    if (!m_settled) m_promise.set_value(Answer{Answer::Kind::Unanswered, {}, {}});
}

void HeadlessReply::resolve(std::string json_text) {
    // The first answer wins. A promise can be set once, and a second set_value would throw.
    if (m_settled) return;
    m_settled = true;
    m_promise.set_value(Answer{Answer::Kind::Resolved, std::move(json_text), {}});
}

void HeadlessReply::reject(std::string_view json_text) {
    if (m_settled) return;
    m_settled = true;
    // Parsed with exceptions off, so malformed error text gives a discarded value and the promise
    // is still settled. A resolved answer keeps its raw text instead.
    Json error = Json::parse(json_text, nullptr, false);
    m_promise.set_value(Answer{Answer::Kind::Rejected, {}, std::move(error)});
}

}  // namespace korvane::headless
