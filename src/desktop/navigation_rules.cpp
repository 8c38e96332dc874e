#include "desktop/navigation_rules.h"

#include <array>
#include <optional>

#include "framework/app.h"
#include "korvane/build_config.h"

namespace korvane::desktop {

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
    // The opener plugin's own scope (mail, telephone and web addresses): a page must not reach the
    // system's handler of any other scheme (javascript:, file:, data:, a custom one) by navigating.
    const Result<Url> parsed = Url::parse(url);
    if (!parsed) return;
    const std::string scheme = parsed->scheme();
    if (scheme != "mailto" && scheme != "tel" && scheme != "http" && scheme != "https") return;
    // Not waited for: the launch runs off the main thread, and its failure is dropped.
    app.open_url(url, [](Result<void>) {});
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

}  // namespace korvane::desktop
