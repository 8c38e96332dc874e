#include "session/login_window.h"

#include <optional>
#include <string>
#include <utility>

#include "desktop/missing_state.h"
#include "desktop/navigation_rules.h"
#include "desktop/service_environment.h"
#include "desktop/trusted_caller.h"
#include "session/bridge_rules.h"
#include "session/http_state.h"
#include "session/login_state.h"

namespace korvane::session {

namespace {

// A window operation failed; the page learns only that, the framework's text stays here.
Result<void> login_window_failed(const std::string& error) {
    (void)error;
    return Err(kLoginWindowFailed);
}

// Builds the login window for the attempt just opened for `origin`, then binds its destroy handler to
// the attempt current once it stands.
Result<void> build_login_window(const fw::App& app, const std::string& origin, const Url& page) {
    fw::WindowBuilder builder(app, std::string(kLoginWindowLabel), fw::WebviewUrl::external(page));
    builder.title(kLoginWindowTitle).inner_size(kLoginWindowWidth, kLoginWindowHeight);
    desktop::install_login_navigation_policy(builder, app, origin);
    Result<fw::WindowHandle> window = builder.build();
    if (!window) return login_window_failed(window.error());
    // It opens for the user to type into, over the main window that has the keyboard: it takes it.
    // A window manager would give it on the first showing; without one nothing else does, and a click
    // does not move the keyboard either. The window stands whether or not the focus could be given.
    (void)window->set_focus();

    DesktopLoginState* state =
        TRY(desktop::managed_state<DesktopLoginState>(app, desktop::kDesktopStateUnavailable));
    // A poisoned state leaves the window without a handler: there is no attempt it could end.
    const std::uint64_t attempt = TRY(state->data().with_lock_or(
        desktop::kDesktopStateUnavailable, [](const LoginStateData& data) { return data.attempt; }));
    window->on_window_event([attempt](const fw::WindowHandle& handle, const fw::WindowEvent& event) {
        on_login_window_event(handle.app(), attempt, event);
    });
    return {};
}

}  // namespace

Result<void> desktop_open_login(const fw::App& app, const fw::WindowHandle& window) {
    TRY(desktop::check_trusted_caller(app, window, desktop::CallerWindows::Ordinary));
    std::string origin = desktop::service_origin(app);
    DesktopLoginState* state =
        TRY(desktop::managed_state<DesktopLoginState>(app, desktop::kDesktopStateUnavailable));

    bool replaced_window = false;
    if (std::optional<fw::WindowHandle> existing = app.get_webview_window(std::string(kLoginWindowLabel))) {
        const bool same_origin = TRY(
            state->data().with_lock_or(desktop::kDesktopStateUnavailable,
                                       [&](const LoginStateData& data) { return data.origin == origin; }));
        if (same_origin) {
            if (Result<void> shown = existing->show(); !shown) return login_window_failed(shown.error());
            if (Result<void> focused = existing->set_focus(); !focused)
                return login_window_failed(focused.error());
            return {};
        }
        // A window left from an ended attempt, or opened for another service: it goes, and its
        // handler will find the newer attempt and leave it alone.
        if (Result<void> destroyed = existing->destroy(); !destroyed)
            return login_window_failed(destroyed.error());
        replaced_window = true;
    }

    TRY(state->data().with_lock_or(desktop::kDesktopStateUnavailable,
                                   [&](LoginStateData& data) { open_login_attempt(data, origin); }));

    Result<Url> page = Url::parse(origin + std::string(kLoginPagePath));
    if (!page) return Err(kInvalidOrigin);

    if (replaced_window && app.is_main_thread()) {
        // The old window's destruction is carried out only after this command returns, and until
        // then its label is taken: the new window is built right after it, in the same queue. A
        // failure there can no longer be answered; it leaves the new attempt without a window, as a
        // failed build does, and the next call starts over.
        app.post([app, origin = std::move(origin), page = std::move(*page)] {
            if (app.get_webview_window(std::string(kLoginWindowLabel))) return;
            (void)build_login_window(app, origin, page);
        });
        return {};
    }
    return build_login_window(app, origin, *page);
}

void on_login_window_event(const fw::App& app, std::uint64_t attempt, const fw::WindowEvent& event) {
    if (event.kind() != fw::WindowEventKind::Destroyed) return;
    DesktopLoginState* state = desktop::state_if_registered<DesktopLoginState>(app);
    if (state == nullptr) return;
    (void)state->data().with_lock([attempt](LoginStateData& data) {
        if (data.attempt == attempt) end_login_attempt(data);
    });
}

}  // namespace korvane::session
