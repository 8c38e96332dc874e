#include "config/command_gate.h"

#include <array>
#include <utility>

#include "desktop/page_urls.h"
#include "korvane/build_config.h"

namespace korvane::config {
namespace {

// The AI-tool commands accept a development service on this machine in their own caller check.
constexpr std::string_view kLoopbackCommandPrefix = "ai_handoff_";

bool is_own_scheme_page(const Url& page) {
    if (!page.has_host() || page.hostname() != desktop::kLocalHost) return false;
    const std::array<std::string_view, 4> schemes = {build_config::kLocalScheme, desktop::kStartScheme,
                                                     desktop::kSettingsScheme, desktop::kMigrationScheme};
    for (std::string_view scheme : schemes) {
        if (page.scheme() == scheme) return true;
    }
    return false;
}

}  // namespace

std::string command_not_allowed(std::string_view command) {
    std::string text = "Command ";
    text += command;
    text += " not allowed by ACL";
    return text;
}

bool page_may_call_own_command(std::string_view command, const Url& page) {
    // As the access table and the service-URL check: an address with credentials is no page of ours.
    if (page.has_credentials()) return false;
    if (is_own_scheme_page(page)) return true;
    const desktop::LoopbackHosts loopback = command.starts_with(kLoopbackCommandPrefix)
                                                ? desktop::LoopbackHosts::Allowed
                                                : desktop::LoopbackHosts::Denied;
    return desktop::is_service_web_url(page, loopback);
}

fw::InvokeHandler gate_own_commands(commands::Dispatcher dispatcher) {
    return [dispatcher = std::move(dispatcher)](fw::Invoke& invoke) {
        if (commands::is_plugin_key(invoke.command)) return false;
        // Only the program's own names are gated; the name is then one the table holds, so the
        // refusal never repeats outside input. Any other name is answered "not found" unread.
        if (dispatcher.table().find(invoke.command) == nullptr) return false;
        Result<Url> page = invoke.webview.url();
        if (!page || !page_may_call_own_command(invoke.command, *page)) {
            invoke.responder.reject(Json(command_not_allowed(invoke.command)));
            return true;
        }
        return dispatcher.dispatch(invoke);
    };
}

}  // namespace korvane::config
