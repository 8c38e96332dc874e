// The native objects of the headless backend: a window (with its one webview) whose state lives in
// the backend under the backend's mutex, a tray icon, and the answer path of one page call.
// Threads: created, used and destroyed on the loop thread (HeadlessReply may die anywhere).
#pragma once

#include <future>
#include <memory>
#include <string>

#include "framework/backend.h"
#include "framework/headless/headless_backend.h"

namespace korvane::headless {

class HeadlessWindow final : public fw::NativeWindow {
public:
    HeadlessWindow(HeadlessBackend& backend, std::shared_ptr<WindowState> state, fw::WindowSink& sink);
    ~HeadlessWindow() override;

    Result<void> show() override;
    Result<void> hide() override;
    Result<void> set_focus() override;
    Result<void> unminimize() override;
    Result<void> close() override;
    void destroy() override;
    Result<bool> is_visible() override;
    Result<bool> is_focused() override;
    Result<bool> is_minimized() override;
    Result<bool> is_maximized() override;
    Result<bool> is_fullscreen() override;
    Result<fw::PhysicalPosition<int32_t>> outer_position() override;
    Result<fw::PhysicalSize<uint32_t>> inner_size() override;
    Result<double> scale_factor() override;
    Result<void> set_size(fw::LogicalSize size) override;
    Result<void> set_position(fw::LogicalPosition position) override;
    Result<void> navigate(const Url& url) override;
    Result<Url> url() override;
    // The recorded page URL sits behind the backend's lock, as a real backend keeps its copy.
    std::optional<Result<Url>> url_from_any_thread() override { return url(); }
    std::string webview_label() override;
    Result<void> deliver_event(std::string_view event, std::string_view payload_json,
                               std::string_view source_json) override;
    Result<void> deliver_channel_message(uint64_t id, std::string_view message_json) override;

    // A close asked by the app or the window manager: CloseRequested, then destroy unless prevented.
    void request_close();

private:
    Result<void> simple_op(Op op, const char* name, const std::function<void(WindowState&)>& change);
    template <typename T>
    Result<T> query(Op op, const std::function<T(const WindowState&)>& read);

    HeadlessBackend& m_backend;
    std::shared_ptr<WindowState> m_state;
    fw::WindowSink& m_sink;
    std::string m_label;
};

class HeadlessTray final : public fw::NativeTray {
public:
    HeadlessTray(HeadlessBackend& backend, std::string id) : m_backend(backend), m_id(std::move(id)) {}
    Result<void> set_visible(bool visible) override;
    bool is_displayed() override;

private:
    HeadlessBackend& m_backend;
    std::string m_id;
};

// Settles the page driver's future: with the answer, or Unanswered when destroyed without one.
class HeadlessReply final : public fw::IpcReply {
public:
    explicit HeadlessReply(std::promise<Answer> promise) : m_promise(std::move(promise)) {}
    ~HeadlessReply() override;
    void resolve(std::string json_text) override;
    void reject(std::string_view json_text) override;

private:
    std::promise<Answer> m_promise;
    bool m_settled = false;
};

}  // namespace korvane::headless
