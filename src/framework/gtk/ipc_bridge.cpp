#include "framework/gtk/ipc_bridge.h"

#include <glib.h>

#include <algorithm>
#include <memory>
#include <unordered_set>

#include "base/json_bytes.h"
#include "base/json_text.h"
#include "framework/gtk/page_bytes_channel.h"
#include "framework/gtk/page_call_protocol.h"
#include "framework/ipc.h"
#include "framework/page_bytes.h"

static_assert(korvane::fw::kAnswerFileThreshold == korvane::gtk::kInlineBytesLimit,
              "an answer goes into a file from the size on that the channel sends in one");

namespace korvane::gtk {

namespace {

struct HandlerBox {
    IpcHandler handler;
    PendingLimits limits;
    std::shared_ptr<PendingCalls> pending = std::make_shared<PendingCalls>();
};

std::string mebibytes(std::size_t bytes) {
    return std::to_string(bytes >> 20) + " MiB";
}

void free_handler_box(gpointer data, GClosure*) {
    delete static_cast<HandlerBox*>(data);
}

gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
    if (g_strcmp0(webkit_user_message_get_name(message), kPageCallMessage) != 0) return FALSE;
    auto* box = static_cast<HandlerBox*>(data);
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(kPageCallType)))
        return TRUE;
    // A call of a page that the view no longer shows (its web process was swapped for another) is
    // dropped: its answer has no page to go to.
    guint64 page = 0;
    g_variant_get_child(parameters, 0, "t", &page);
    if (page != webkit_web_view_get_page_id(view)) return TRUE;
    GVariant* text = g_variant_get_child_value(parameters, 1);
    GVariant* list = g_variant_get_child_value(parameters, 2);
    // Checked before the bytes are mapped: what the page's calls that wait for an answer hold now,
    // and what this one may still bring beside its text.
    const PendingCalls& pending = *box->pending;
    const std::size_t text_size = g_variant_get_size(text);
    const std::size_t room =
        pending.bytes + text_size <= box->limits.bytes ? box->limits.bytes - pending.bytes - text_size : 0;
    const auto too_many_bytes = [box] {
        return "IPC calls of this page that wait for an answer hold too many bytes (at most " +
               mebibytes(box->limits.bytes) + ")";
    };
    Result<fw::IpcRequest> request = Err("");
    bool answer_bytes = false;
    std::string refused;
    std::optional<BufferList> buffers;
    if (pending.calls >= box->limits.calls) {
        request = Err("IPC calls of this page that wait for an answer are too many (at most " +
                      std::to_string(box->limits.calls) + ")");
    } else if (pending.bytes + text_size > box->limits.bytes) {
        request = Err(too_many_bytes());
    } else if (buffers = read_buffer_list(list, webkit_user_message_get_fd_list(message),
                                          std::min(room, fw::kMaxPageMessage), refused);
               !buffers) {
        const bool beyond_pending = refused == "IPC message is too large" && room < fw::kMaxPageMessage;
        request = Err(beyond_pending ? too_many_bytes() : refused);
    } else {
        // The call's text as sent, without a copy: the arguments are read inside the message.
        GBytes* bytes = g_variant_get_data_as_bytes(text);
        request = parse_ipc_request(bytes, fw::SideBytes{buffers->owner, buffers->spans, {}}, &answer_bytes);
        g_bytes_unref(bytes);
    }
    std::size_t held = text_size;
    if (buffers) {
        for (const auto& buffer : buffers->spans)
            held += buffer.size();
    }
    auto reply = std::make_unique<IpcReply>(message, box->pending, held);
    if (answer_bytes) reply->answer_bytes();
    g_variant_unref(list);
    g_variant_unref(text);
    box->handler(std::move(request), std::move(reply));
    return TRUE;
}

// A byte-array field of a record answer: its text in the answer, its bytes and the keys that lead to
// it from the answer.
struct ByteField {
    std::string_view text;
    const std::vector<uint8_t>* bytes = nullptr;
    std::vector<const std::string*> path;
};

// Every member of an object of `value` not inside an array (the members the outline lists) whose value
// is an array of integers 0..255, empty ones included, in text order. A key given twice counts with its
// last value, as JSON.parse takes it: an earlier one is left as it stands.
void collect_byte_fields(const RawValue& value, std::vector<const std::string*>& path,
                         std::vector<ByteField>& out) {
    if (!value.listed) return;
    std::unordered_set<std::string_view> seen;
    for (auto member = value.members.rbegin(); member != value.members.rend(); ++member) {
        if (!seen.insert(member->key).second) continue;
        path.push_back(&member->key);
        if (member->value.bytes) {
            out.push_back({member->value.text, &*member->value.bytes, path});
        } else {
            collect_byte_fields(member->value, path, out);
        }
        path.pop_back();
    }
}

}  // namespace

Result<fw::IpcRequest> parse_ipc_request(GBytes* message, fw::SideBytes side_bytes, bool* answer_bytes) {
    // As bytes rather than a C string: the length comes without a scan, and a NUL inside the page's
    // text cannot cut it short.
    gsize size = 0;
    const auto* chars = static_cast<const char*>(g_bytes_get_data(message, &size));
    const std::string_view text(chars == nullptr ? "" : chars, size);
    fw::PageMessage message_parts = TRY(fw::split_page_message(text));
    std::shared_ptr<const fw::SideBytes> side;
    if (!side_bytes.buffers.empty()) {
        side_bytes.token = std::move(message_parts.bytes_token);
        // Before any reader makes anything of the markers.
        TRY(fw::check_bytes_markers(text, side_bytes));
        side = std::make_shared<const fw::SideBytes>(std::move(side_bytes));
    }
    fw::IpcRequest request;
    request.command = std::move(message_parts.command);
    if (message_parts.kind == fw::PagePayloadKind::Bytes && !message_parts.payload_text.empty()) {
        const auto* beside = fw::side_bytes_of(message_parts.payload_text, side.get());
        if (beside == nullptr) return Err("IPC byte payload names bytes that the message does not carry");
        request.payload = fw::InvokePayload::bytes(fw::Bytes(beside->begin(), beside->end()));
    } else if (message_parts.kind == fw::PagePayloadKind::Bytes) {
        std::optional<std::vector<std::uint8_t>> decoded = fw::decode_page_bytes(message_parts.bytes_base64);
        if (!decoded) return Err("IPC byte payload is not base64 text");
        request.payload = fw::InvokePayload::bytes(std::move(*decoded));
    } else {
        // No copy of the arguments: the command layer reads them inside the message, which the
        // request keeps alive on whichever thread runs the command (a GBytes may be released on any).
        std::shared_ptr<GBytes> owner(g_bytes_ref(message), g_bytes_unref);
        request.payload = fw::InvokePayload::json_text(
            fw::SharedText{std::move(owner), message_parts.payload_text}, std::move(side));
        request.payload.set_outline(std::move(message_parts.payload_outline));
    }
    if (answer_bytes != nullptr) *answer_bytes = message_parts.answer_bytes;
    return request;
}

IpcReply::IpcReply(WebKitUserMessage* call) : m_call(WEBKIT_USER_MESSAGE(g_object_ref(call))) {}

IpcReply::IpcReply(WebKitUserMessage* call, std::shared_ptr<PendingCalls> pending, std::size_t bytes)
    : IpcReply(call) {
    m_pending = std::move(pending);
    m_pending_bytes = bytes;
    ++m_pending->calls;
    m_pending->bytes += bytes;
}

IpcReply::~IpcReply() {
    release();
}

void IpcReply::release() {
    if (m_call != nullptr) g_object_unref(m_call);
    m_call = nullptr;
    if (m_pending) {
        --m_pending->calls;
        m_pending->bytes -= m_pending_bytes;
        m_pending.reset();
        m_pending_bytes = 0;
    }
}

void IpcReply::resolve(std::string json_text) {
    if (m_answer_bytes && !json_text.empty() && json_text.front() == '[') {
        if (auto bytes = decode_byte_array(json_text)) {
            send_bytes(*bytes);
            return;
        }
    }
    if (m_answer_bytes && !json_text.empty() && json_text.front() == '{' && send_record_bytes(json_text))
        return;
    // The outcome character goes in front of the text in place: no second copy of a large answer.
    json_text.insert(json_text.begin(), '1');
    send_text(std::move(json_text));
}
void IpcReply::resolve_bytes(fw::Bytes bytes) {
    if (m_answer_bytes) {
        send_bytes(bytes);
        return;
    }
    std::string text = "1";
    append_byte_array(text, bytes);
    send_text(std::move(text));
}

void IpcReply::resolve_answer_bytes(fw::AnswerBytes bytes) {
    if (!m_answer_bytes || bytes.file() < 0) {
        resolve_bytes(std::move(bytes).take());
        return;
    }
    if (m_call == nullptr) return;
    BufferListWriter list;
    list.add_file(bytes.file(), bytes.size());
    send_list("2", list);
}

void IpcReply::reject(std::string_view json_text) {
    send('0', json_text);
}

void IpcReply::send(char outcome, std::string_view json_text) {
    std::string text;
    text.reserve(json_text.size() + 1);
    text += outcome;
    text += json_text;
    send_text(std::move(text));
}

void IpcReply::send_text(std::string text) {
    if (m_call == nullptr) return;
    // The message takes the text over: no copy on this side.
    auto* owned = new std::string(std::move(text));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
    GVariant* body = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE);
    g_bytes_unref(bytes);
    GVariant* none = g_variant_new_array(G_VARIANT_TYPE(kBufferType), nullptr, 0);
    webkit_user_message_send_reply(
        m_call, webkit_user_message_new(kPageAnswerMessage, g_variant_new("(@ay@a(ayhtt))", body, none)));
    release();
}

bool IpcReply::send_record_bytes(std::string_view json_text) {
    Result<RawValue> outline = split_json_value(json_text);
    if (!outline) return false;
    std::vector<ByteField> fields;
    std::vector<const std::string*> path;
    collect_byte_fields(*outline, path, fields);
    if (fields.empty()) return false;
    std::sort(fields.begin(), fields.end(),
              [](const ByteField& a, const ByteField& b) { return a.text.data() < b.text.data(); });
    // {"paths":[[key,...],...],"value":<the answer with each byte array written as 0>}: the page puts
    // the i-th buffer where the i-th path leads.
    std::string text = "3{\"paths\":[";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) text += ',';
        text += '[';
        for (std::size_t k = 0; k < fields[i].path.size(); ++k) {
            if (k > 0) text += ',';
            append_json_string(text, *fields[i].path[k]);
        }
        text += ']';
    }
    text += "],\"value\":";
    const char* copied = json_text.data();
    std::vector<std::span<const uint8_t>> buffers;
    buffers.reserve(fields.size());
    for (const ByteField& field : fields) {
        text.append(copied, field.text.data());
        text += '0';
        copied = field.text.data() + field.text.size();
        buffers.emplace_back(*field.bytes);
    }
    text.append(copied, json_text.data() + json_text.size());
    text += '}';
    send_with_buffers(text, buffers);
    return true;
}

void IpcReply::send_bytes(const std::vector<uint8_t>& bytes) {
    const std::span<const uint8_t> buffer(bytes);
    send_with_buffers("2", std::span(&buffer, 1));
}

void IpcReply::send_with_buffers(std::string_view text, std::span<const std::span<const uint8_t>> buffers) {
    if (m_call == nullptr) return;
    BufferListWriter list;
    for (const auto& buffer : buffers)
        list.add(buffer.data(), buffer.size());
    send_list(text, list);
}

void IpcReply::send_list(std::string_view text, BufferListWriter& list) {
    GUnixFDList* fds = nullptr;
    GVariant* list_value = list.finish(&fds);
    GVariant* parameters = g_variant_new(
        "(@ay@a(ayhtt))", g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text.data(), text.size(), 1),
        list_value);
    webkit_user_message_send_reply(
        m_call, fds != nullptr ? webkit_user_message_new_with_fd_list(kPageAnswerMessage, parameters, fds)
                               : webkit_user_message_new(kPageAnswerMessage, parameters));
    if (fds != nullptr) g_object_unref(fds);
    release();
}

void install_ipc(WebKitWebView* view, IpcHandler handler, PendingLimits limits) {
    auto* box = new HandlerBox{std::move(handler), limits};
    g_signal_connect_data(view, "user-message-received", G_CALLBACK(on_user_message), box, free_handler_box,
                          GConnectFlags{});
}

std::string page_dispatch_script(std::string_view message_json) {
    // The message travels as a string literal and is parsed with JSON.parse in the page, so a key
    // such as "__proto__" keeps its JSON meaning.
    std::string script = "window.__KORVANE_DISPATCH__&&window.__KORVANE_DISPATCH__(";
    script.reserve(script.size() + message_json.size() + 4);
    append_json_string(script, message_json, JsonQuoting::Script);
    script += ");";
    return script;
}

std::string event_message(std::string_view event, std::string_view payload_json,
                          std::string_view source_json) {
    std::string text = R"({"kind":"event","event":)";
    append_json_string(text, event);
    text += R"(,"payload":)";
    text += payload_json;
    if (!source_json.empty()) {
        text += R"(,"source":)";
        text += source_json;
    }
    text += '}';
    return text;
}

std::string channel_message(uint64_t id, std::string_view message_json) {
    std::string text = R"({"kind":"channel","id":)" + std::to_string(id) + R"(,"message":)";
    text += message_json;
    text += '}';
    return text;
}

void run_page_script(WebKitWebView* view, const std::string& script) {
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

}  // namespace korvane::gtk
