#include "framework/ipc.h"

#include "framework/access.h"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/input_limits.h"
#include "base/json_bytes.h"
#include "base/json_text.h"
#include "framework/app_core.h"

namespace korvane::fw {

std::string command_not_found(std::string_view command) {
    return "Command " + clip_quoted_input(command) + " not found";
}

std::string command_not_allowed(std::string_view key) {
    return "Command " + clip_quoted_input(key) + " not allowed by ACL";
}

// ---- Outside JSON ----

namespace {

std::optional<std::string> json_string(std::string_view raw) {
    if (raw.empty() || raw.front() != '"') return std::nullopt;
    auto parsed = parse_outside_json(raw);
    if (!parsed || !parsed->is_string()) return std::nullopt;
    return std::move(parsed->get_ref<std::string&>());
}

}  // namespace

Result<PageMessage> split_page_message(std::string_view text) {
    if (text.size() > kMaxPageMessage) return Err("IPC message is too large");
    auto envelope = split_json_value(text);
    if (!envelope || envelope->kind != JsonKind::Object || !envelope->listed)
        return Err("IPC message is not a JSON object");
    // A member given twice counts with its last value.
    auto find = [&envelope](std::string_view key) -> RawValue* {
        for (auto it = envelope->members.rbegin(); it != envelope->members.rend(); ++it)
            if (it->key == key) return &it->value;
        return nullptr;
    };

    PageMessage message;
    const RawValue* cmd = find("cmd");
    auto command = cmd ? json_string(cmd->text) : std::nullopt;
    if (!command) return Err("IPC message has no command name");
    message.command = std::move(*command);

    const RawValue* kind = find("kind");
    RawValue* payload = find("payload");
    if (kind && json_string(kind->text) == "bytes") {
        message.kind = PagePayloadKind::Bytes;
        // Bytes beside the text: the marker, which the transport that carried them resolves.
        if (payload && payload->text.starts_with('{')) {
            message.payload_text = payload->text;
        } else {
            auto base64 = payload ? json_string(payload->text) : std::nullopt;
            if (!base64) return Err("IPC byte payload is not base64 text");
            message.bytes_base64 = std::move(*base64);
        }
    } else if (payload) {
        message.payload_text = payload->text;
        message.payload_outline = std::make_shared<RawValue>(std::move(*payload));
    } else {
        message.payload_text = "{}";
    }
    const RawValue* answer = find("answer");
    message.answer_bytes = answer && json_string(answer->text) == "bytes";
    if (const RawValue* token = find(kBytesToken)) {
        auto token_text = json_string(token->text);
        if (token_text && is_bytes_token(*token_text)) message.bytes_token = std::move(*token_text);
    }
    return message;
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
    auto owned = std::make_shared<const std::string>(std::move(text));
    std::string_view view = *owned;
    return json_text(SharedText{std::move(owned), view});
}

InvokePayload InvokePayload::json_text(SharedText text) {
    InvokePayload out;
    out.m_value.emplace<2>(std::move(text));
    return out;
}

InvokePayload InvokePayload::json_text(SharedText text, std::shared_ptr<const SideBytes> side) {
    InvokePayload out = json_text(std::move(text));
    out.m_side = std::move(side);
    return out;
}

const Json& InvokePayload::json() const {
    if (m_value.index() == 0) return std::get<0>(m_value);
    if (!m_parsed) {
        auto parsed = parse_outside_json(json_text());
        if (parsed && m_side) resolve_bytes_markers(*parsed, *m_side);
        m_parsed = std::make_shared<const Json>(parsed ? std::move(*parsed) : Json());
    }
    return *m_parsed;
}

namespace {

constexpr std::string_view kMarkerOpen = "{\"__BYTES__\":";
constexpr std::string_view kMarkerToken = ",\"token\":\"";
constexpr std::string_view kMarkerClose = "\"}";

struct Marker {
    std::size_t index;
    std::size_t length;  // of the marker's text
};

// The marker that starts `text` exactly as the page API writes it with `token`; none otherwise.
std::optional<Marker> marker_at(std::string_view text, std::string_view token) {
    if (token.empty() || !text.starts_with(kMarkerOpen)) return std::nullopt;
    std::size_t at = kMarkerOpen.size();
    std::size_t index = 0;
    const std::size_t digits_start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - digits_start < 9) {
        index = index * 10 + static_cast<std::size_t>(text[at] - '0');
        ++at;
    }
    const std::size_t digits = at - digits_start;
    if (digits == 0 || (digits > 1 && text[digits_start] == '0')) return std::nullopt;
    text.remove_prefix(at);
    if (!text.starts_with(kMarkerToken)) return std::nullopt;
    text.remove_prefix(kMarkerToken.size());
    if (!text.starts_with(token)) return std::nullopt;
    text.remove_prefix(token.size());
    if (!text.starts_with(kMarkerClose)) return std::nullopt;
    return Marker{index, at + kMarkerToken.size() + token.size() + kMarkerClose.size()};
}

// The length of the JSON array of numbers that `bytes` make ("[1,22,255]"): at most three digits and
// a comma each, or, `exact`, counted.
std::size_t array_text_size(std::span<const std::uint8_t> bytes, bool exact) {
    if (bytes.empty()) return 2;
    if (!exact) return 4 * bytes.size() + 1;
    std::size_t size = 2 * bytes.size() + 1;  // a digit and a comma each, the brackets, no last comma
    for (std::uint8_t b : bytes)
        size += static_cast<std::size_t>(b >= 10) + static_cast<std::size_t>(b >= 100);
    return size;
}

}  // namespace

bool is_bytes_token(std::string_view token) {
    if (token.size() < 16 || token.size() > 64) return false;
    return std::all_of(token.begin(), token.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

const std::span<const std::uint8_t>* side_bytes_of(std::string_view raw_text, const SideBytes* side) {
    if (side == nullptr) return nullptr;
    const std::optional<Marker> marker = marker_at(raw_text, side->token);
    if (!marker || marker->length != raw_text.size() || marker->index >= side->buffers.size()) return nullptr;
    return &side->buffers[marker->index];
}

Result<void> check_bytes_markers(std::string_view message_text, const SideBytes& side) {
    std::vector<bool> named(side.buffers.size());
    // The message as it would be with the arrays in place of the markers.
    std::size_t written = message_text.size();
    std::vector<std::size_t> indexes;
    // A marker's opening cannot stand inside a JSON string (its quote would be escaped there), so
    // every place it is found is an object.
    for (std::size_t at = message_text.find(kMarkerOpen); at != std::string_view::npos;
         at = message_text.find(kMarkerOpen, at + 1)) {
        const std::optional<Marker> marker = marker_at(message_text.substr(at), side.token);
        if (!marker || marker->index >= side.buffers.size()) continue;
        if (named[marker->index]) return Err("IPC bytes are named more than once");
        named[marker->index] = true;
        indexes.push_back(marker->index);
        written -= marker->length;
    }
    // Each buffer is at most the message bound, so neither sum can overflow.
    std::size_t most = written;
    for (std::size_t index : indexes)
        most += array_text_size(side.buffers[index], false);
    if (most <= kMaxPageMessage) return {};
    for (std::size_t index : indexes) {
        written += array_text_size(side.buffers[index], true);
        if (written > kMaxPageMessage) return Err("IPC message is too large");
    }
    return {};
}

void resolve_bytes_markers(Json& value, const SideBytes& side) {
    // Iterative: the value was parsed with a bounded depth, but a walk needs no stack of its own.
    std::vector<Json*> open{&value};
    while (!open.empty()) {
        Json* node = open.back();
        open.pop_back();
        if (node->is_object()) {
            if (node->size() == 2 && !side.token.empty()) {
                auto marker = node->find(kBytesMarker);
                auto token = node->find(kBytesToken);
                if (marker != node->end() && marker->is_number_unsigned() &&
                    marker->get<std::uint64_t>() < side.buffers.size() && token != node->end() &&
                    token->is_string() && token->get_ref<const std::string&>() == side.token) {
                    const auto bytes = side.buffers[marker->get<std::size_t>()];
                    Json array = Json::array();
                    auto& elements = array.get_ref<Json::array_t&>();
                    elements.reserve(bytes.size());
                    for (std::uint8_t b : bytes)
                        elements.emplace_back(b);
                    *node = std::move(array);
                    continue;
                }
            }
            for (auto& member : node->items())
                open.push_back(&member.value());
        } else if (node->is_array()) {
            for (auto& element : *node)
                open.push_back(&element);
        }
    }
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

enum class AnswerKind { Resolve, ResolveBytes, ResolveWritten, Reject };

bool answer(const std::shared_ptr<detail::ResponderState>& state, AnswerKind kind, std::string text,
            Bytes bytes = {}, AnswerBytes written = {}) {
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
    // Shared, so that the posted function can be copied.
    auto file =
        kind == AnswerKind::ResolveWritten ? std::make_shared<AnswerBytes>(std::move(written)) : nullptr;
    auto deliver = [weak_app = state->app, window = state->window, generation = state->page_generation, kind,
                    text = std::move(text), bytes = std::move(bytes), file, shared]() mutable {
        auto core = weak_app.lock();
        auto target = window.lock();
        if (!core || !target || !target->alive() || target->page_generation() != generation ||
            core->terminating()) {
            return;
        }
        if (kind == AnswerKind::Resolve) {
            shared->resolve(std::move(text));
        } else if (kind == AnswerKind::ResolveBytes) {
            shared->resolve_bytes(std::move(bytes));
        } else if (kind == AnswerKind::ResolveWritten) {
            shared->resolve_answer_bytes(std::move(*file));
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

bool Responder::resolve_bytes(Bytes bytes) const {
    return answer(m_state, AnswerKind::ResolveBytes, {}, std::move(bytes));
}

bool Responder::resolve_bytes(AnswerBytes bytes) const {
    return answer(m_state, AnswerKind::ResolveWritten, {}, {}, std::move(bytes));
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
