// GtkNativeWindow: the page API's wiring. Calls of the page go to the engine as they came from the
// bridge (ipc_bridge.h); events and channel messages go to the page.
#include "framework/gtk/gtk_window.h"

#include <memory>
#include <string>

#include "base/json_text.h"
#include "framework/gtk/ipc_bridge.h"

namespace korvane::gtk {

void GtkNativeWindow::connect_page_api() {
    auto guard = m_guard;
    install_ipc(m_view, [guard](Result<fw::IpcRequest> request, std::unique_ptr<fw::IpcReply> reply) {
        GtkNativeWindow* self = *guard;
        if (self == nullptr) return;
        if (!request.has_value()) {
            reply->reject(json_string_literal(request.error()));
            return;
        }
        self->m_sink.on_ipc(std::move(request).value(), std::move(reply));
    });
}

Result<void> GtkNativeWindow::deliver_event(std::string_view event, std::string_view payload_json,
                                            std::string_view source_json) {
    TRY(check_alive());
    if (source_json.empty()) {
        run_page_script(m_view, event_dispatch_script(event, payload_json));
        return {};
    }
    // An event of a page waits for none: while this page has not yet run the events before it, it is
    // not sent, and the emitting page learns so. It goes to the page as text, not as a script.
    if (!send_page_event(m_view, event, payload_json, source_json))
        return Err("event not delivered to window `" + m_label +
                   "`: its page is still taking earlier events");
    return {};
}

Result<void> GtkNativeWindow::deliver_channel_message(uint64_t id, std::string_view message_json) {
    TRY(check_alive());
    run_page_script(m_view, channel_dispatch_script(id, message_json));
    return {};
}

}  // namespace korvane::gtk
