#include "framework/ipc.h"

#include "framework/access.h"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/input_limits.h"
#include "base/json_bytes.h"
#include "base/json_scanner.h"
#include "base/json_text.h"
#include "framework/app_core.h"

namespace korvane::fw {

std::string command_not_found(std::string_view command) {
    return "Command " + clip_quoted_input(command) + " not found";
}

std::string command_not_allowed(std::string_view key) {
    return "Command " + clip_quoted_input(key) + " not allowed by ACL";
}

// ---- Page messages ----

namespace {

std::optional<std::string> json_string(std::string_view raw) {
    if (raw.empty() || raw.front() != '"') return std::nullopt;
    std::string value;
    JsonScanner scanner(raw);
    if (!scanner.scan_string(&value) || !scanner.at_end()) return std::nullopt;
    return value;
}

// Whether `text` holds the escape of a leading UTF-16 surrogate (\uD800 to \uDBFF) at `at`.
bool leading_surrogate_escape(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return false;
    const char first = text[at + 2];
    const char second = static_cast<char>(text[at + 3] | 0x20);
    return (first == 'd' || first == 'D') &&
           (second == '8' || second == '9' || second == 'a' || second == 'b');
}

// Why the message is not read: a lone surrogate escape is named, since JSON.stringify writes one for
// a string that holds one and the page would otherwise not learn what is wrong.
std::string not_read(const JsonScanner& scanner) {
    const JsonStringFault fault = scanner.m_string_fault;
    if (fault != JsonStringFault::LoneLeadingSurrogate && fault != JsonStringFault::LoneTrailingSurrogate)
        return "IPC message is not a JSON object";
    // The cursor stands just past the escape of the lone surrogate, or, for a leading one followed by
    // an escape that is no trailing surrogate, just past that escape.
    const std::string_view text(scanner.m_begin, static_cast<std::size_t>(scanner.m_end - scanner.m_begin));
    const std::size_t at = scanner.offset();
    std::size_t escape = at >= 6 ? at - 6 : 0;
    if (fault == JsonStringFault::LoneLeadingSurrogate && at >= 12 &&
        leading_surrogate_escape(text, at - 12) && text.substr(at - 6, 2) == "\\u")
        escape = at - 12;
    return "IPC message has a lone UTF-16 surrogate in a string (" + std::string(text.substr(escape, 6)) +
           " at byte " + std::to_string(escape) + ")";
}

}  // namespace

Result<PageMessage> split_page_message(std::string_view text) {
    if (text.size() > kMaxPageMessage) return Err("IPC message is too large");
    // The envelope's members are found and every value checked, but nothing is kept of them beyond
    // their text: the payload, whatever it holds, costs this pass and no memory.
    JsonScanner scanner(text);
    scanner.skip_ws();
    if (scanner.peek() != '{') {
        if (!scanner.validate()) return Err(not_read(scanner));
        return Err("IPC message is not a JSON object");
    }
    // A member given twice counts with its last value.
    std::optional<std::string_view> cmd, kind, payload, answer, token;
    const bool read = scanner.scan_object([&](std::string key) {
        scanner.skip_ws();
        const char* start = scanner.m_p;
        if (!scanner.skip_value()) return false;
        const std::string_view value(start, static_cast<std::size_t>(scanner.m_p - start));
        if (key == "cmd") {
            cmd = value;
        } else if (key == "kind") {
            kind = value;
        } else if (key == "payload") {
            payload = value;
        } else if (key == "answer") {
            answer = value;
        } else if (key == kBytesToken) {
            token = value;
        }
        return true;
    });
    if (!read) return Err(not_read(scanner));
    scanner.skip_ws();
    if (!scanner.at_end()) return Err("IPC message is not a JSON object");

    PageMessage message;
    auto command = cmd ? json_string(*cmd) : std::nullopt;
    if (!command) return Err("IPC message has no command name");
    message.command = std::move(*command);

    if (kind && json_string(*kind) == "bytes") {
        message.kind = PagePayloadKind::Bytes;
        // Bytes beside the text: the marker, which the transport that carried them resolves.
        if (payload && payload->starts_with('{')) {
            message.payload_text = *payload;
        } else {
            auto base64 = payload ? json_string(*payload) : std::nullopt;
            if (!base64) return Err("IPC byte payload is not base64 text");
            message.bytes_base64 = std::move(*base64);
        }
    } else {
        message.payload_text = payload ? *payload : "{}";
    }
    message.answer_bytes = answer && json_string(*answer) == "bytes";
    if (token) {
        auto token_text = json_string(*token);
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
    auto owned = std::make_shared<const Bytes>(std::move(value));
    const std::span<const std::uint8_t> view(*owned);
    return bytes(std::move(owned), view);
}

InvokePayload InvokePayload::bytes(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes) {
    InvokePayload out;
    out.m_value.emplace<1>(SharedBytes{std::move(owner), bytes});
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
        // Bytes past the bound are never made the arrays they would be.
        auto parsed = bytes_within_bound() ? parse_page_json(json_text(), m_side.get()) : std::nullopt;
        m_parsed = std::make_shared<const Json>(parsed ? std::move(*parsed) : Json());
    }
    return *m_parsed;
}

Result<void> InvokePayload::bytes_within_bound() const {
    if (m_to_count) {
        m_past_bound = !count_bytes(*m_to_count);
        // The outcome is kept; the buffers' owner is the payload's own to keep.
        m_to_count.reset();
    }
    if (m_past_bound) return Err("IPC message is too large");
    return {};
}

// ---- Bytes beside the text ----

namespace {

constexpr std::string_view kMarkerOpen = "{\"__BYTES__\":";
constexpr std::string_view kMarkerToken = ",\"token\":\"";
constexpr std::string_view kMarkerClose = "\"}";

struct Marker {
    std::size_t at;      // where its text starts
    std::size_t length;  // of its text
    std::size_t index;   // of the buffer it names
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
    return Marker{0, at + kMarkerToken.size() + token.size() + kMarkerClose.size(), index};
}

// The one reader of markers: every marker of `side` in `text` that names one of its buffers, in text
// order. A marker's opening cannot stand inside a JSON string (its quote would be escaped there), so
// every place it is found is an object.
std::vector<Marker> markers_in(std::string_view text, const SideBytes* side) {
    std::vector<Marker> found;
    if (side == nullptr || side->token.empty()) return found;
    for (std::size_t at = text.find(kMarkerOpen); at != std::string_view::npos;
         at = text.find(kMarkerOpen, at + 1)) {
        std::optional<Marker> marker = marker_at(text.substr(at), side->token);
        if (!marker || marker->index >= side->buffers.size()) continue;
        marker->at = at;
        found.push_back(*marker);
    }
    return found;
}

// The length of the JSON array of numbers that `n` bytes make ("[1,22,255]") when each takes the
// fewest characters it can (one digit and a comma) and the most (three digits and a comma).
std::size_t least_array_text(std::size_t n) {
    return n == 0 ? 2 : 2 * n + 1;
}
std::size_t most_array_text(std::size_t n) {
    return n == 0 ? 2 : 4 * n + 1;
}

// What `bytes` add to the fewest characters they can make: a second digit each from 10 on, a third
// from 100 on. Counted in blocks, so that a count can stop part way through a large buffer.
constexpr std::size_t kCountBlock = std::size_t{64} << 10;
std::size_t extra_digits(std::span<const std::uint8_t> block) {
    std::uint32_t extra = 0;  // a block's count fits, and the narrower sum vectorises
    for (std::uint8_t b : block)
        extra += static_cast<std::uint32_t>(b >= 10) + static_cast<std::uint32_t>(b >= 100);
    return extra;
}

// A size counted from `least` (each of `buffers` at one digit a byte) up with their other digits,
// when it is at most `limit`; once it is past `limit`, the size so far, where the count stopped.
std::size_t counted_size(std::size_t least, std::span<const std::span<const std::uint8_t>> buffers,
                         std::size_t limit) {
    std::size_t size = least;
    for (const std::span<const std::uint8_t> bytes : buffers) {
        for (std::size_t at = 0; at < bytes.size(); at += kCountBlock) {
            size += extra_digits(bytes.subspan(at, std::min(kCountBlock, bytes.size() - at)));
            if (size > limit) return size;
        }
    }
    return size;
}

// `text`'s size with the buffers of `markers` written as their arrays at the fewest characters they
// can make and at the most, known from their sizes alone. A buffer is at most the message bound, so
// no sum overflows.
struct ArraySizes {
    std::size_t least = 0;
    std::size_t most = 0;
};
ArraySizes array_sizes(std::string_view text, const std::vector<Marker>& markers, const SideBytes& side) {
    std::size_t written = text.size();
    for (const Marker& marker : markers)
        written -= marker.length;
    ArraySizes sizes{written, written};
    for (const Marker& marker : markers) {
        sizes.least += least_array_text(side.buffers[marker.index].size());
        sizes.most += most_array_text(side.buffers[marker.index].size());
    }
    return sizes;
}

// `text`'s size with the buffers of `markers` written as their arrays when it is at most `limit`;
// once it is known to be past `limit`, a size past it. No byte is read where the fewest or the most
// characters the bytes can make decide already; `exact` asks for the size itself below the bound,
// which only a count gives unless every buffer is empty.
std::size_t size_with_arrays(std::string_view text, const std::vector<Marker>& markers, const SideBytes& side,
                             std::size_t limit, bool exact) {
    const ArraySizes sizes = array_sizes(text, markers, side);
    if (sizes.least > limit) return sizes.least;
    if (sizes.most <= limit && (!exact || sizes.least == sizes.most)) return sizes.most;
    std::vector<std::span<const std::uint8_t>> named;
    named.reserve(markers.size());
    for (const Marker& marker : markers)
        named.push_back(side.buffers[marker.index]);
    return counted_size(sizes.least, named, limit);
}

// Which objects of `text` (counted by their opening braces in text order, outside strings) the
// markers are; `text` is one valid JSON value.
std::vector<std::size_t> object_ordinals(std::string_view text, const std::vector<Marker>& markers) {
    std::vector<std::size_t> ordinals;
    ordinals.reserve(markers.size());
    std::size_t objects = 0;
    std::size_t next = 0;
    for (std::size_t i = 0; i < text.size() && next < markers.size();) {
        const char c = text[i];
        if (c == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\') ++i;
            }
            ++i;
        } else {
            if (c == '{') {
                if (i == markers[next].at) {
                    ordinals.push_back(objects);
                    ++next;
                }
                ++objects;
            }
            ++i;
        }
    }
    return ordinals;
}

}  // namespace

bool is_bytes_token(std::string_view token) {
    if (token.size() < 16 || token.size() > 64) return false;
    return std::all_of(token.begin(), token.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

const std::span<const std::uint8_t>* side_bytes_of(std::string_view raw_text, const SideBytes* side) {
    if (side == nullptr || !raw_text.starts_with(kMarkerOpen)) return nullptr;
    const std::vector<Marker> markers = markers_in(raw_text, side);
    if (markers.size() != 1 || markers[0].length != raw_text.size()) return nullptr;
    return &side->buffers[markers[0].index];
}

Result<std::shared_ptr<const BytesToCount>> size_bytes_markers(std::string_view message_text,
                                                               const SideBytes& side) {
    const std::vector<Marker> markers = markers_in(message_text, &side);
    std::vector<bool> named(side.buffers.size());
    for (const Marker& marker : markers) {
        if (named[marker.index]) return Err("IPC bytes are named more than once");
        named[marker.index] = true;
    }
    const ArraySizes sizes = array_sizes(message_text, markers, side);
    if (sizes.least > kMaxPageMessage) return Err("IPC message is too large");
    if (sizes.most <= kMaxPageMessage) return std::shared_ptr<const BytesToCount>();
    auto to_count = std::make_shared<BytesToCount>();
    to_count->owner = side.owner;
    to_count->least = sizes.least;
    to_count->named.reserve(markers.size());
    for (const Marker& marker : markers)
        to_count->named.push_back(side.buffers[marker.index]);
    return std::shared_ptr<const BytesToCount>(std::move(to_count));
}

Result<void> count_bytes(const BytesToCount& bytes) {
    if (counted_size(bytes.least, bytes.named, kMaxPageMessage) > kMaxPageMessage)
        return Err("IPC message is too large");
    return {};
}

Result<void> check_bytes_markers(std::string_view message_text, const SideBytes& side) {
    const std::shared_ptr<const BytesToCount> to_count = TRY(size_bytes_markers(message_text, side));
    if (to_count) return count_bytes(*to_count);
    return {};
}

std::size_t page_json_size(std::string_view text, const SideBytes* side, std::size_t limit) {
    const std::vector<Marker> markers = markers_in(text, side);
    if (markers.empty()) return text.size();
    return size_with_arrays(text, markers, *side, limit, true);
}

std::optional<Json> parse_page_json(std::string_view text, const SideBytes* side) {
    const std::vector<Marker> markers = markers_in(text, side);
    if (markers.empty()) return parse_outside_json(text);
    // Text that is not JSON has no objects to count.
    if (!is_valid_json(text)) return std::nullopt;
    const std::vector<std::size_t> ordinals = object_ordinals(text, markers);
    return parse_outside_json(text, ordinals, [&](std::size_t i) {
        const std::span<const std::uint8_t> bytes = side->buffers[markers[i].index];
        Json array = Json::array();
        auto& elements = array.get_ref<Json::array_t&>();
        elements.reserve(bytes.size());
        for (std::uint8_t b : bytes)
            elements.emplace_back(b);
        return array;
    });
}

std::optional<std::string> page_json_text(std::string_view text, const SideBytes* side) {
    const std::vector<Marker> markers = markers_in(text, side);
    if (markers.empty()) return std::nullopt;
    std::string written;
    written.reserve(size_with_arrays(text, markers, *side, SIZE_MAX - 1, false));
    std::size_t at = 0;
    for (const Marker& marker : markers) {
        written.append(text, at, marker.at - at);
        append_byte_array(written, side->buffers[marker.index]);
        at = marker.at + marker.length;
    }
    written.append(text, at);
    return written;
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
