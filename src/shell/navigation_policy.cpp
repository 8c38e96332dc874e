#include "shell/navigation_policy.h"

#include <array>
#include <optional>

#include "desktop/desktop_state.h"
#include "desktop/missing_state.h"
#include "desktop/startup_phase.h"
#include "framework/app.h"
#include "korvane/build_config.h"
#include "shell/startup_gate.h"

namespace korvane::shell {

namespace {

constexpr std::array<std::string_view, 2> kLoginFlowPaths = {"/desktop-login", "/api/auth/callback/google"};
constexpr std::array<std::string_view, 3> kLoginPublicPaths = {"/terms", "/privacy", "/forgot-password"};

template <std::size_t N>
bool path_is_one_of(const Url& url, const std::array<std::string_view, N>& paths) {
    const std::string path = url.pathname();
    for (std::string_view candidate : paths) {
        if (path == candidate) return true;
    }
    return false;
}

}  // namespace

void open_external_url(const fw::App& app, const std::string& url) {
    (void)app.open_url(url);
}

fw::NavigationDecision route_external_navigation(const fw::App& app, NavigationWindow window,
                                                 const Url& url) {
    if (desktop::is_own_page_url(app, url)) {
        if (window == NavigationWindow::Main) {
            // The page about to load must report ready again before a settings tab is sent to it.
            if (desktop::DesktopState* state = desktop::state_if_registered<desktop::DesktopState>(app))
                state->main_settings_ready.store(false);
        }
        return fw::NavigationDecision::Allow;
    }
    open_external_url(app, url.href());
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
        if (std::optional<fw::App> live = weak.lock()) open_external_url(*live, url.href());
    });
}

bool is_login_navigation_allowed(const Url& url, std::string_view origin) {
    if (url.has_credentials()) return false;
    if (url.origin() == origin) return path_is_one_of(url, kLoginFlowPaths);
    return url.scheme() == "https" && url.hostname() == build_config::kIdentityProviderHost &&
           !url.port_number().has_value();
}

bool is_login_public_path(const Url& url, std::string_view origin) {
    return url.origin() == origin && path_is_one_of(url, kLoginPublicPaths);
}

void install_login_navigation_policy(fw::WindowBuilder& builder, const fw::App& app, std::string origin) {
    builder.on_navigation([origin](const Url& url) {
        return is_login_navigation_allowed(url, origin) ? fw::NavigationDecision::Allow
                                                        : fw::NavigationDecision::Deny;
    });
    builder.on_new_window([weak = fw::WeakApp(app), origin](const Url& url) {
        if (!is_login_public_path(url, origin)) return;
        if (std::optional<fw::App> live = weak.lock()) open_external_url(*live, url.href());
    });
}

}  // namespace korvane::shell
