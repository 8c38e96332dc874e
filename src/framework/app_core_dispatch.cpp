// What the engine answers for pages: their calls (IPC dispatch to the application's and the plugins'
// handlers, behind the access check) and their requests on the application's own schemes.
#include "framework/app_core.h"

#include <exception>
#include <utility>

namespace korvane::fw::detail {

// ---- IPC ----

void AppCore::dispatch(const std::shared_ptr<WindowCore>& window, IpcRequest request,
                       std::unique_ptr<IpcReply> reply) {
    if (m_terminating) return;
    auto state = std::make_shared<ResponderState>();
    state->app = weak_from_this();
    state->window = window;
    state->page_generation = window->page_generation();
    state->reply = std::move(reply);
    Responder responder(state);
    Invoke invoke{std::move(request.command), Webview(window), std::move(request.payload), responder, Json()};
    const std::string command = invoke.command;

    bool handled = false;
    try {
        if (command.rfind("plugin:", 0) == 0) {
            // "plugin:<name>|<command>": checked against the access table before any plugin code
            // runs; a key the table does not hold is refused like a call no context covers.
            if (m_parts.access_check) {
                auto check = m_parts.access_check;
                std::optional<AccessGrant> grant = check(command, invoke.webview);
                if (!grant) {
                    responder.reject(Json(command_not_allowed(command)));
                    return;
                }
                invoke.acl = std::move(grant->scope);
            }
            const std::string rest = command.substr(7);
            const std::size_t bar = rest.find('|');
            const std::string name = rest.substr(0, bar);
            bool plugin_found = false;
            for (const auto& plugin : m_parts.plugins) {
                if (plugin.name == name && plugin.invoke_handler && bar != std::string::npos) {
                    plugin_found = true;
                    auto handler = plugin.invoke_handler;
                    handled = handler(invoke);
                    break;
                }
            }
            // The framework's own namespaces and the plugins without a handler of their own.
            if (!plugin_found && bar != std::string::npos && m_parts.plugin_commands) {
                auto handler = m_parts.plugin_commands;
                handled = handler(invoke);
            }
        } else if (m_parts.invoke_handler) {
            auto handler = m_parts.invoke_handler;
            handled = handler(invoke);
        }
    } catch (const std::exception& error) {
        // Exceptions never reach the page's IPC machinery; the call gets an answer all the same.
        responder.reject(Json(std::string(error.what())));
        return;
    } catch (...) {
        responder.reject(Json("internal error"));
        return;
    }
    if (!handled) responder.reject(Json(command_not_found(command)));
}

// ---- Scheme requests ----

SchemeResponse AppCore::on_scheme_request(const std::string& scheme, const SchemeRequest& request) {
    for (const auto& [name, handler] : m_parts.schemes) {
        if (name != scheme || !handler) continue;
        try {
            return handler(request);
        } catch (...) {
            return SchemeResponse{500, {{"Content-Type", "text/plain"}}, {}};
        }
    }
    return SchemeResponse{404, {{"Content-Type", "text/plain"}}, {}};
}

}  // namespace korvane::fw::detail
