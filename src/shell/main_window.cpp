#include "shell/main_window.h"

#include <cctype>
#include <cmath>

#include "base/diagnostics.h"
#include "desktop/desktop_state.h"
#include "desktop/missing_state.h"
#include "desktop/window_labels.h"
#include "framework/app.h"
#include "shell/navigation_policy.h"
#include "shell/popover_placement.h"
#include "shell/settings_file.h"
#include "shell/startup_gate.h"

namespace korvane::shell {

namespace {

constexpr fw::LogicalSize kFallbackSize{1280, 960};

// Inclusive on every edge; a comparison with a value that is not a number fails (as IEEE says).
bool fits(const MainWindowRect& rect, const Area& bounds) {
    return bounds.x <= rect.x && bounds.y <= rect.y && rect.x + rect.width <= bounds.x + bounds.width &&
           rect.y + rect.height <= bounds.y + bounds.height;
}

void restore_main_window(const fw::App& app, const fw::WindowHandle& window) {
    const DesktopSettings settings = load_desktop_settings(app);
    if (!settings.main_window) {
        center_main_window(window, std::nullopt);
        return;
    }
    const MainWindowRect& rect = *settings.main_window;
    const fw::LogicalSize size{rect.width, rect.height};
    (void)window.set_size(size);

    Result<std::vector<fw::Monitor>> monitors = app.available_monitors();
    if (!monitors) {
        center_main_window(window, size);
        return;
    }
    for (const fw::Monitor& monitor : *monitors) {
        if (fits(rect, monitor_logical_bounds(monitor))) {
            (void)window.set_position(fw::LogicalPosition{rect.x, rect.y});
            return;
        }
    }
    // The rectangle lies across monitors or on one that has since gone: keep the size, centre it.
    center_main_window(window, size);
}

void on_main_window_event(const fw::WindowHandle& window, const fw::WindowEvent& event) {
    const fw::App app = window.app();
    if (event.kind() == fw::WindowEventKind::Focused) {
        if (!event.is_focused()) save_main_window_rect(app);
        return;
    }
    if (event.kind() != fw::WindowEventKind::CloseRequested) return;
    const desktop::DesktopState* state = desktop::state_if_registered<desktop::DesktopState>(app);
    // Once the application is quitting the window closes with it.
    if (state != nullptr && state->quitting.load()) return;
    event.prevent_close();
    save_main_window_rect(app);
    if (std::optional<fw::WindowHandle> main = app.get_webview_window(desktop::kMainWindowLabel)) {
        Result<void> hidden = main->hide();
        if (!hidden) diag_line("隐藏主窗失败: ", hidden.error());
    }
}

}  // namespace

std::string desktop_marker_script(std::string_view version) {
    // Only characters that can stand in a version string reach the script text.
    std::string clean;
    for (char c : version) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || c == '+' || c == '-' || c == '.') clean.push_back(c);
    }
    return "(function(){function s(){try{var e=document.documentElement;e.setAttribute('data-desktop','');"
           "e.setAttribute('data-desktop-version','" +
           clean +
           "');}catch(err){}}s();if(document.readyState==='loading'){document.addEventListener('"
           "DOMContentLoaded',s);}})();";
}

void center_main_window(const fw::WindowHandle& window, std::optional<fw::LogicalSize> size) {
    fw::LogicalSize logical = kFallbackSize;
    if (size) {
        logical = *size;
    } else {
        Result<fw::PhysicalSize<uint32_t>> inner = window.inner_size();
        Result<double> scale = window.scale_factor();
        if (inner && scale) logical = fw::LogicalSize{inner->width / *scale, inner->height / *scale};
    }
    const std::optional<Area> area = primary_monitor_area(window.app());
    if (!area) return;
    // No clamping: a window larger than the monitor starts left of or above its origin.
    (void)window.set_position(fw::LogicalPosition{area->x + (area->width - logical.width) * 0.5,
                                                  area->y + (area->height - logical.height) * 0.5});
}

Result<fw::WindowHandle> build_main_window(const fw::App& app) {
    if (app.config().windows.empty()) return Err("no window is configured");
    fw::WindowConfig config = app.config().windows.front();
    const EntryWindowUrl entry = TRY(entry_window_url(app, desktop::kMainWindowLabel, "/today"));
    config.url = entry.webview_url();
    config.visible = false;

    fw::WindowBuilder builder = fw::WindowBuilder::from_config(app, config);
    builder.initialization_script(desktop_marker_script(app.package_info().version),
                                  fw::ScriptFrames::TopFrameOnly);
    // The main window keeps only its own pages; every other URL goes to the user's browser.
    install_navigation_policy(builder, app, NavigationWindow::Main);
    const fw::WindowHandle window = TRY(builder.build());
    TRY(window.hide());

    restore_main_window(app, window);
    window.on_window_event(on_main_window_event);
    return window;
}

void show_main_window(const fw::App& app) {
    // The gate has already brought forward whatever the start-up phase asks for.
    if (!startup_window_gate(app, desktop::kMainWindowLabel)) return;
    if (std::optional<fw::WindowHandle> window = app.get_webview_window(desktop::kMainWindowLabel)) {
        (void)window->unminimize();
        (void)window->show();
        (void)window->set_focus();
        return;
    }
    const desktop::DesktopState* state = desktop::state_if_registered<desktop::DesktopState>(app);
    if (state != nullptr && state->quitting.load()) return;
    Result<fw::WindowHandle> rebuilt = build_main_window(app);
    if (!rebuilt) {
        diag_line("重建主窗口失败: ", rebuilt.error());
        return;
    }
    (void)rebuilt->show();
    (void)rebuilt->set_focus();
}

}  // namespace korvane::shell
