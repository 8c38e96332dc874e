#include "framework/gtk/ipc_bridge.h"

#include <glib.h>

#include <memory>

#include "base/json_text.h"
#include "framework/ipc.h"
#include "framework/page_bytes.h"

namespace korvane::gtk {

namespace {

#include "framework/gtk/page_scripts.inc"

struct HandlerBox {
    GWeakRef view;
    IpcHandler handler;
};

void free_handler_box(gpointer data, GClosure*) {
    auto* box = static_cast<HandlerBox*>(data);
    g_weak_ref_clear(&box->view);
    delete box;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto* box = static_cast<HandlerBox*>(data);
    IpcReply answer(reply, jsc_value_get_context(value));
    auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&box->view));
    if (view == nullptr) return TRUE;  // dropping the reply: the page is going away with its view
    Result<IpcRequest> request = Err("IPC message is not a string");
    if (jsc_value_is_string(value)) {
        GBytes* text = jsc_value_to_string_as_bytes(value);
        request = parse_ipc_request(text);
        g_bytes_unref(text);
    }
    box->handler(view, std::move(request), std::move(answer));
    g_object_unref(view);
    return TRUE;
}

}  // namespace

Result<IpcRequest> parse_ipc_request(GBytes* message) {
    // As bytes rather than a C string: the length comes without a scan, and a NUL inside the page's
    // text cannot cut it short.
    gsize size = 0;
    const auto* chars = static_cast<const char*>(g_bytes_get_data(message, &size));
    fw::PageMessage message_parts =
        TRY(fw::split_page_message(std::string_view(chars == nullptr ? "" : chars, size)));
    IpcRequest request;
    request.command = std::move(message_parts.command);
    if (message_parts.kind == fw::PagePayloadKind::Bytes) {
        std::optional<std::vector<std::uint8_t>> decoded = fw::decode_page_bytes(message_parts.bytes_base64);
        if (!decoded) return Err("IPC byte payload is not base64 text");
        request.kind = PayloadKind::Bytes;
        request.bytes = std::move(*decoded);
    } else {
        // No copy of the arguments: the command layer reads them inside the message, which the
        // request keeps alive on whichever thread runs the command (a GBytes may be released on any).
        request.kind = PayloadKind::Json;
        std::shared_ptr<GBytes> owner(g_bytes_ref(message), g_bytes_unref);
        request.json_text = fw::SharedText{std::move(owner), message_parts.payload_text};
    }
    return request;
}

IpcReply::IpcReply(WebKitScriptMessageReply* reply, JSCContext* context)
    : m_reply(webkit_script_message_reply_ref(reply)), m_context(JSC_CONTEXT(g_object_ref(context))) {}

IpcReply::IpcReply(IpcReply&& other) noexcept
    : m_reply(std::exchange(other.m_reply, nullptr)), m_context(std::exchange(other.m_context, nullptr)) {}

IpcReply& IpcReply::operator=(IpcReply&& other) noexcept {
    if (this != &other) {
        release();
        m_reply = std::exchange(other.m_reply, nullptr);
        m_context = std::exchange(other.m_context, nullptr);
    }
    return *this;
}

IpcReply::~IpcReply() {
    release();
}

void IpcReply::release() {
    if (m_reply != nullptr) webkit_script_message_reply_unref(m_reply);
    if (m_context != nullptr) g_object_unref(m_context);
    m_reply = nullptr;
    m_context = nullptr;
}

void IpcReply::resolve(std::string json_text) {
    // The outcome character goes in front of the text in place: no second copy of a large answer.
    json_text.insert(json_text.begin(), '1');
    send_text(json_text);
}
void IpcReply::reject(std::string_view json_text) {
    send('0', json_text);
}

void IpcReply::send(char outcome, std::string_view json_text) {
    // The relay hands the text to the page as is: one outcome character, then the JSON text.
    std::string text;
    text.reserve(json_text.size() + 1);
    text += outcome;
    text += json_text;
    send_text(text);
}

void IpcReply::send_text(const std::string& text) {
    if (m_reply == nullptr) return;
    JSCValue* value = jsc_value_new_string(m_context, text.c_str());
    webkit_script_message_reply_return_value(m_reply, value);
    g_object_unref(value);
    release();
}

void install_ipc(WebKitWebView* view, IpcHandler handler) {
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
    WebKitUserScript* api =
        webkit_user_script_new(kPageApiScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    WebKitUserScript* relay = webkit_user_script_new_for_world(
        kIpcRelayScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        kIpcWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, api);
    webkit_user_content_manager_add_script(manager, relay);
    webkit_user_script_unref(api);
    webkit_user_script_unref(relay);

    auto* box = new HandlerBox{};
    g_weak_ref_init(&box->view, view);
    box->handler = std::move(handler);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, kIpcHandlerName,
                                                                           kIpcWorld);
    std::string signal = std::string("script-message-with-reply-received::") + kIpcHandlerName;
    g_signal_connect_data(manager, signal.c_str(), G_CALLBACK(on_script_message), box, free_handler_box,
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
