#include "shell/navigation_policy.h"

#include <optional>

#include "desktop/missing_state.h"
#include "desktop/navigation_rules.h"
#include "desktop/startup_phase.h"
#include "framework/app.h"
#include "korvane/build_config.h"
#include "shell/load_error_pages.h"
#include "shell/shell_state.h"
#include "shell/startup_gate.h"

namespace korvane::shell {

fw::NavigationDecision route_external_navigation(const fw::App& app, NavigationWindow window,
                                                 const Url& url) {
    // The app's page for a service page that could not be loaded; it can call nothing.
    if (load_error_page_target(url)) return fw::NavigationDecision::Allow;
    if (desktop::is_own_page_url(app, url)) {
        if (window == NavigationWindow::Main) {
            // The page about to load must report ready again before a settings tab is sent to it.
            if (ShellState* state = desktop::state_if_registered<ShellState>(app))
                state->main_settings_ready.store(false);
        }
        return fw::NavigationDecision::Allow;
    }
    desktop::open_external_url(app, url.href());
    return fw::NavigationDecision::Deny;
}

void install_navigation_policy(fw::WindowBuilder& builder, const fw::App& app, NavigationWindow window) {
    // The rules live as long as their window, which the application owns: holding the application
    // weakly keeps the two from keeping each other alive.
    builder.on_navigation([weak = fw::WeakApp(app), window](const Url& url) {
        std::optional<fw::App> live = weak.lock();
        if (!live) return fw::NavigationDecision::Deny;
        return route_external_navigation(*live, window, url);
    });
    // Even an own page asked for in a new window goes to the browser: the shell never opens a
    // second webview window for a page.
    builder.on_new_window([weak = fw::WeakApp(app)](const Url& url) {
        if (std::optional<fw::App> live = weak.lock()) desktop::open_external_url(*live, url.href());
    });
    // A service page that cannot be loaded is replaced by the app's own page with a retry.
    builder.on_page_load(on_shell_page_load);
    builder.on_window_event(retry_when_brought_back);
}
}  // namespace korvane::shell
