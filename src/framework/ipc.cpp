#include "framework/ipc.h"

#include <utility>

#include "base/json_text.h"
#include "framework/app_core.h"

namespace korvane::fw {

std::string command_not_found(const std::string& command) {
    return "Command " + command + " not found";
}

InvokePayload InvokePayload::json(Json value) {
    InvokePayload out;
    out.m_value = std::move(value);
    return out;
}

InvokePayload InvokePayload::bytes(Bytes value) {
    InvokePayload out;
    out.m_value = std::move(value);
    return out;
}

InvokePayload InvokePayload::json_text(std::string text) {
    InvokePayload out;
    out.m_value.emplace<2>(std::move(text));
    return out;
}

const Json& InvokePayload::json() const {
    if (m_value.index() == 0) return std::get<0>(m_value);
    if (!m_parsed) {
        Json parsed = Json::parse(json_text(), nullptr, /*allow_exceptions=*/false);
        m_parsed = std::make_shared<const Json>(parsed.is_discarded() ? Json() : std::move(parsed));
    }
    return *m_parsed;
}

// ---- Webview ----

Webview::Webview(std::shared_ptr<detail::WindowCore> window) : m_window(std::move(window)) {}

const std::string& Webview::label() const {
    return m_window->label();
}

Result<Url> Webview::url() const {
    return WindowHandle(m_window).url();
}

WindowHandle Webview::window() const {
    return WindowHandle(m_window);
}

Result<WindowHandle> Webview::webview_window() const {
    auto labels = WindowHandle(m_window).webview_labels();
    for (const auto& label : labels) {
        if (label != m_window->label()) return Err(kNotWebviewWindow);
    }
    return WindowHandle(m_window);
}

App Webview::app() const {
    return App(m_window->app());
}

// ---- Responder ----

namespace {

bool any_aborted(const std::vector<AbortHandle>& aborts) {
    for (const auto& abort : aborts) {
        if (abort.is_aborted()) return true;
    }
    return false;
}

enum class AnswerKind { Resolve, Reject };

bool answer(const std::shared_ptr<detail::ResponderState>& state, AnswerKind kind, std::string text) {
    std::unique_ptr<IpcReply> reply;
    {
        std::lock_guard lock(state->mutex);
        if (state->answered || any_aborted(state->aborts)) return false;
        state->answered = true;
        reply = std::move(state->reply);
    }
    auto app = state->app.lock();
    if (!app || !reply) return true;
    // The reply is used and destroyed on the main thread. An answer given there goes out at once, so
    // it reaches the page before anything the command posted (a deferred destroy of its own window);
    // from another thread it travels there, and is dropped unsent if the loop has ended.
    std::shared_ptr<IpcReply> shared(std::move(reply));
    auto deliver = [weak_app = state->app, window = state->window, generation = state->page_generation, kind,
                    text = std::move(text), shared]() mutable {
        auto core = weak_app.lock();
        auto target = window.lock();
        if (!core || !target || !target->alive() || target->page_generation() != generation ||
            core->terminating()) {
            return;
        }
        if (kind == AnswerKind::Resolve) {
            shared->resolve(std::move(text));
        } else {
            shared->reject(text);
        }
    };
    if (app->is_main_thread()) {
        deliver();
    } else {
        app->post(std::move(deliver));
    }
    return true;
}

}  // namespace

Responder::Responder(std::shared_ptr<detail::ResponderState> state) : m_state(std::move(state)) {}

bool Responder::resolve(std::string json_text) const {
    return answer(m_state, AnswerKind::Resolve, std::move(json_text));
}

bool Responder::reject(const Json& error) const {
    return answer(m_state, AnswerKind::Reject, to_compact_text(error));
}

bool Responder::answered() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->answered;
}

void Responder::bind_abort(AbortHandle abort) const {
    std::lock_guard lock(m_state->mutex);
    m_state->aborts.push_back(std::move(abort));
}

namespace detail {

ResponderState::~ResponderState() {
    // An unanswered reply belongs to the main thread like every platform object.
    if (!reply) return;
    auto core = app.lock();
    if (!core || core->is_main_thread()) return;
    std::shared_ptr<IpcReply> shared(std::move(reply));
    core->post([shared] {});
}

}  // namespace detail

// ---- Channel ----

Result<Channel> Channel::from_json(const Json& value, const Webview& webview) {
    static const char* kExpected = "expected a channel reference ({\"__CHANNEL__\": id})";
    if (!value.is_object() || value.size() != 1 || !value.contains(kMarker)) return Err(kExpected);
    const Json& id = value.at(kMarker);
    if (!id.is_number_unsigned() && !(id.is_number_integer() && id.get<int64_t>() >= 0))
        return Err(kExpected);
    auto state = std::make_shared<detail::ChannelState>();
    auto window = webview.window().core();
    state->app = window->app();
    state->window = window;
    state->page_generation = window->page_generation();
    state->id = id.get<uint64_t>();
    return Channel(std::move(state));
}

uint64_t Channel::id() const {
    return m_state->id;
}

Result<void> Channel::send(const Json& message) const {
    std::lock_guard lock(m_state->mutex);
    if (any_aborted(m_state->aborts)) return Err("aborted");
    auto app = m_state->app.lock();
    auto window = m_state->window.lock();
    if (!app || !window || !window->alive() || window->page_generation() != m_state->page_generation ||
        app->terminating()) {
        return Err("channel closed");
    }
    // Posting under the channel's lock keeps the sends of one channel in call order.
    bool posted =
        app->post([weak_app = m_state->app, weak = m_state->window, generation = m_state->page_generation,
                   id = m_state->id, text = to_compact_text(message)] {
            auto core = weak_app.lock();
            auto target = weak.lock();
            if (!core || !target || target->page_generation() != generation || core->terminating()) return;
            if (NativeWindow* native = target->native()) (void)native->deliver_channel_message(id, text);
        });
    if (!posted) return Err("channel closed");
    return {};
}

void Channel::bind_abort(AbortHandle abort) const {
    std::lock_guard lock(m_state->mutex);
    m_state->aborts.push_back(std::move(abort));
}

}  // namespace korvane::fw
