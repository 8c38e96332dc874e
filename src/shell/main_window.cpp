#include "shell/main_window.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "base/diagnostics.h"
#include "desktop/missing_state.h"
#include "desktop/window_labels.h"
#include "framework/app.h"
#include "framework/window_placement.h"
#include "shell/load_error_pages.h"
#include "shell/navigation_policy.h"
#include "shell/settings_file.h"
#include "shell/shell_state.h"
#include "shell/startup_gate.h"
#include "shell/tray.h"

namespace korvane::shell {

namespace {

constexpr fw::LogicalSize kFallbackSize{1280, 960};

// Inclusive on every edge; a comparison with a value that is not a number fails (as IEEE says).
bool fits(const fw::LogicalRect& rect, const fw::LogicalRect& bounds) {
    return bounds.x <= rect.x && bounds.y <= rect.y && rect.x + rect.width <= bounds.x + bounds.width &&
           rect.y + rect.height <= bounds.y + bounds.height;
}

// Puts the window at `rect`, first moved and shrunk into `work_area` so that no part of it (the
// heading included) lies under a panel or past the screen's edge.
void place_within(const fw::WindowHandle& window, const fw::LogicalRect& rect,
                  const fw::LogicalRect& work_area) {
    const fw::LogicalRect placed = fw::clamp_into(rect, work_area);
    if (placed.width != rect.width || placed.height != rect.height)
        (void)window.set_size(fw::LogicalSize{placed.width, placed.height});
    (void)window.set_position(fw::LogicalPosition{placed.x, placed.y});
}

void restore_main_window(const fw::App& app, const fw::WindowHandle& window) {
    const DesktopSettings settings = load_desktop_settings(app);
    if (!settings.main_window) {
        center_main_window(window, std::nullopt);
        return;
    }
    const fw::LogicalRect& rect = *settings.main_window;
    const fw::LogicalSize size{rect.width, rect.height};
    (void)window.set_size(size);

    Result<std::vector<fw::Monitor>> monitors = app.available_monitors();
    if (!monitors) {
        center_main_window(window, size);
        return;
    }
    for (const fw::Monitor& monitor : *monitors) {
        if (fits(rect, fw::logical_bounds(monitor))) {
            place_within(window, rect, fw::logical_work_area(monitor));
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
    const ShellState* state = desktop::state_if_registered<ShellState>(app);
    // Once the application is quitting the window closes with it.
    if (state != nullptr && state->quitting.load()) return;
    event.prevent_close();
    save_main_window_rect(app);
    // Hidden, the window comes back through the tray icon or a second start, and the program goes on
    // with its shortcuts and notifications, also when the user has hidden the icon. Only where the
    // icon is meant to show and no tray host shows it would the window be lost, and the program be
    // impossible to quit but with kill: there closing quits.
    if (!tray_icon_hidden_by_settings(app) && !tray_icon_displayed(app)) {
        quit_application(app);
        return;
    }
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
    Result<std::optional<fw::Monitor>> primary = window.app().primary_monitor();
    if (!primary || !primary->has_value()) return;
    const fw::LogicalRect work = fw::logical_work_area(**primary);
    // Centred on the monitor's bounds at a size that fits its work area, then kept inside the work
    // area: a window larger than a small screen would otherwise start above it, its heading cut off.
    const fw::LogicalRect bounds = fw::logical_bounds(**primary);
    const double width = std::min(logical.width, work.width);
    const double height = std::min(logical.height, work.height);
    place_within(window,
                 fw::LogicalRect{bounds.x + (bounds.width - width) * 0.5,
                                 bounds.y + (bounds.height - height) * 0.5, width, height},
                 work);
    if (width != logical.width || height != logical.height)
        (void)window.set_size(fw::LogicalSize{width, height});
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
        // Brought back to a page that could not be loaded: try it again now.
        (void)retry_load_error_page(*window);
        return;
    }
    const ShellState* state = desktop::state_if_registered<ShellState>(app);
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
