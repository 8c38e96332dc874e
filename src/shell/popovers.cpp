/*
 * Creates, places, shows and hides the quick-add window and the tray panel. The request functions
 * hand their work to the main thread; a showing then records a new session number, finds or builds
 * the window, checks its page, and only then places, shows and focuses it. A hide request ends the
 * session and is refused unless the window is visible and focused, while losing the focus hides
 * the window and leaves its session open. The session numbers, the last click point and the time
 * of the tray panel's last focus loss live in ShellState, and no window call is made under their
 * locks.
 */
#include "shell/popovers.h"

#include <chrono>
#include <functional>

#include "base/diagnostics.h"
#include "desktop/missing_state.h"
#include "desktop/startup_phase.h"
#include "desktop/window_labels.h"
#include "framework/app.h"
#include "shell/main_window.h"
#include "shell/navigation_policy.h"
#include "shell/popover_placement.h"
#include "shell/startup_gate.h"

namespace korvane::shell {

namespace {

// A click on the tray icon takes the focus from the panel before the click arrives; a click this
// soon after that hide is the same gesture and must not open the panel again.
constexpr std::chrono::nanoseconds kTrayReopenGuard = std::chrono::milliseconds(300);
constexpr const char* kPopoverTitle = "Korvane";

bool is_popover_label(std::string_view label) {
    return label == desktop::kQuickAddWindowLabel || label == desktop::kTrayWindowLabel;
}

// A failed query counts as "no".
bool query_true(const Result<bool>& answer) {
    // A window whose visibility cannot be read therefore counts as hidden: the tray toggle goes on
    // to show it, and a hide request leaves it alone.
    return answer.has_value() && *answer;
}

// Hands `task` to the main thread (at once when already there); a hand-over that fails (the loop has
// ended) is written as one line: `failure_prefix` and the error.
void run_on_main_or_report(const fw::App& app, std::string_view failure_prefix, std::function<void()> task) {
    if (Result<void> posted = app.run_or_post(std::move(task)); !posted)
        diag_line(failure_prefix, posted.error());
}

// The results are dropped, so a window that cannot be moved is still shown. Both ways of hiding
// depend on the focus asked for last: one waits for its loss, the other requires that the window
// has it.
void place_and_show(const fw::WindowHandle& window, std::optional<Point> position) {
    // The position is set before and after showing: some window managers move a window as it maps.
    if (position) (void)window.set_position(fw::LogicalPosition{position->x, position->y});
    (void)window.show();
    if (position) (void)window.set_position(fw::LogicalPosition{position->x, position->y});
    (void)window.set_focus();
}

}  // namespace

// One counter serves all labels, and a new showing replaces the label's earlier number. With
// last_session at 4, quick-add gets 5, the tray panel 6 and the next quick-add 7, so a request
// that still names 5 no longer matches.
uint64_t record_popover_session(PopoverSessions& sessions, std::string_view label) {
    sessions.last_session += 1;
    sessions.entries[std::string(label)] = sessions.last_session;
    return sessions.last_session;
}

bool end_popover_session(PopoverSessions& sessions, std::string_view label, std::optional<uint64_t> session,
                         PopoverActivity activity) {
    auto entry = sessions.entries.find(std::string(label));
    if (entry == sessions.entries.end() || activity == PopoverActivity::Inactive) return false;
    // With 7 stored, a late request naming 6 is refused so that it cannot close the newer showing;
    // 7, or no number at all, ends the session.
    if (session && *session != entry->second) return false;
    sessions.entries.erase(entry);
    return true;
}

void remember_focus(const fw::App& app, std::string_view label) {
    ShellState* state = desktop::state_if_registered<ShellState>(app);
    if (state == nullptr) return;
    // An unusable lock only loses the number; the window still opens.
    (void)state->popover_sessions.with_lock(
        [&](PopoverSessions& sessions) { record_popover_session(sessions, label); });
}

std::optional<uint64_t> quick_add_session(const fw::App& app) {
    ShellState* state = desktop::state_if_registered<ShellState>(app);
    if (state == nullptr) return std::nullopt;
    auto number =
        state->popover_sessions.with_lock([](const PopoverSessions& sessions) -> std::optional<uint64_t> {
            auto entry = sessions.entries.find(desktop::kQuickAddWindowLabel);
            if (entry == sessions.entries.end()) return std::nullopt;
            return entry->second;
        });
    // The outer layer is empty when the lock is unusable, the inner one when quick-add has no
    // session; the caller gets an empty optional for both.
    return number ? *number : std::nullopt;
}

std::optional<fw::WindowHandle> ensure_child_window(const fw::App& app, std::string_view label,
                                                    std::string_view path, double width, double height) {
    // Asked before the lookup, so a phase that refuses the label also withholds a window that
    // already exists. An existing window comes back as it is, with `path` and the size unused,
    // which is why the callers run ensure_route next.
    if (!startup_window_gate(app, label)) return std::nullopt;
    if (std::optional<fw::WindowHandle> existing = app.get_webview_window(std::string(label)))
        return existing;

    Result<EntryWindowUrl> entry = entry_window_url(app, label, path);
    if (!entry) {
        diag_line("创建子窗口 ", label, " 失败: ", entry.error());
        return std::nullopt;
    }
    const bool popover = is_popover_label(label);
    fw::WindowBuilder builder(app, std::string(label), entry->webview_url());
    // Built hidden and without the focus, so that the caller can place it first. The placement
    // arithmetic uses the same size constants, so the window must keep the size given here.
    builder.title(kPopoverTitle)
        .inner_size(width, height)
        .skip_taskbar(true)
        .decorations(false)
        .resizable(false)
        .always_on_top(true)
        .visible(false)
        .focused(false)
        .transparent(popover)
        .opaque_shape(label == desktop::kQuickAddWindowLabel ? kQuickAddCardSelector : "")
        .shadow(!popover)
        .initialization_script(desktop_marker_script(app.package_info().version),
                               fw::ScriptFrames::TopFrameOnly);
    install_navigation_policy(builder, app, NavigationWindow::Popover);
    // `label` is only a view, while the handler can run long after this call, so the handler keeps
    // its own copy of the text.
    const std::string owned_label(label);
    builder.on_window_event([owned_label](const fw::WindowHandle& window, const fw::WindowEvent& event) {
        on_popover_window_event(window.app(), owned_label, event);
    });
    Result<fw::WindowHandle> window = builder.build();
    if (!window) {
        diag_line("创建子窗口 ", label, " 失败: ", window.error());
        return std::nullopt;
    }
    return *window;
}

void ensure_route(const fw::App& app, const fw::WindowHandle& window, std::string_view path) {
    if (!startup_window_gate(app, window.label())) return;
    std::optional<Url> current;
    try {
        if (Result<Url> url = window.url()) current = *url;
    } catch (...) {
        // A framework fault while reading the page's URL only means the page is not known.
    }
    // Only the path counts: a page already there with another query or fragment is not loaded
    // again. An unknown URL counts as a different page.
    if (current && current->pathname() == path) return;
    Result<Url> target = desktop::entry_url(app, path);
    if (!target) return;
    (void)window.navigate(*target);
}

void show_quick_add(const fw::App& app) {
    remember_focus(app, desktop::kQuickAddWindowLabel);
    std::optional<fw::WindowHandle> window = ensure_child_window(
        app, desktop::kQuickAddWindowLabel, kQuickAddPath, kQuickAddWidth, kQuickAddHeight);
    if (!window) return;
    ensure_route(app, *window, kQuickAddPath);
    std::optional<Point> position;
    if (std::optional<Area> area = place_near_cursor(app)) position = quick_add_position(*area);
    place_and_show(*window, position);
    // Every page hears it (the main page too), not only the quick-add page.
    (void)app.emit(kQuickAddShownEvent, Json());
}

void toggle_tray_window(const fw::App& app, TrayToggleSource source) {
    ShellState* state = desktop::state_if_registered<ShellState>(app);
    if (std::optional<fw::WindowHandle> existing = app.get_webview_window(desktop::kTrayWindowLabel)) {
        if (query_true(existing->is_visible())) {
            hide_floating_window(app, desktop::kTrayWindowLabel, std::nullopt);
            return;
        }
        if (source == TrayToggleSource::Click && state != nullptr) {
            const fw::MonoTime now = app.clock().now();
            auto too_soon =
                state->tray_hidden_at.with_lock([&](const std::optional<fw::MonoTime>& hidden_at) {
                    return hidden_at.has_value() && now - *hidden_at < kTrayReopenGuard;
                });
            // A click 50 ms after the hide stops here; one after exactly 300 ms opens the panel.
            // An unusable lock counts as not too soon.
            if (too_soon && *too_soon) return;
        }
    }
    remember_focus(app, desktop::kTrayWindowLabel);
    std::optional<fw::WindowHandle> window = ensure_child_window(
        app, desktop::kTrayWindowLabel, kTrayPanelPath, kTrayPanelWidth, kTrayPanelHeight);
    if (!window) return;
    ensure_route(app, *window, kTrayPanelPath);

    const bool from_keyboard = source == TrayToggleSource::Keyboard;
    std::optional<Point> anchor;
    // A key press does not tell where the icon is, so the point stored by an earlier click is
    // reused. The anchor stays empty when none is stored or the lock is unusable.
    if (from_keyboard) {
        if (state != nullptr) {
            auto stored = state->tray_click_position.with_lock(
                [](const std::optional<TrayClickPoint>& point) -> std::optional<Point> {
                    if (!point) return std::nullopt;
                    return Point{point->x, point->y};
                });
            if (stored) anchor = *stored;
        }
    } else {
        anchor = logical_cursor_position(app);
        if (anchor && state != nullptr) {
            (void)state->tray_click_position.with_lock([&](std::optional<TrayClickPoint>& point) {
                point = TrayClickPoint{anchor->x, anchor->y};
            });
        }
    }

    std::optional<Area> display;
    // The monitor under the cursor need not be the one last clicked. With a stored point of (1800,
    // 10) and the cursor on a 1920 wide monitor starting at x 1920, the anchor lies outside the
    // display, and tray_panel_position takes x 3800 on the bottom edge instead.
    if (from_keyboard) {
        display = place_near_cursor(app);
    } else {
        if (anchor) {
            if (Result<std::vector<fw::Monitor>> monitors = app.available_monitors()) {
                display = monitor_bounds_containing(*monitors, *anchor);
            }
        }
        if (!display) display = primary_monitor_area(app);
    }
    // Last resort when no display was found. With no anchor and no monitor list either, the anchor
    // becomes (960, 1000) and the panel lands at (630, 292), its x clamped from 775.
    const Area bounds = display.value_or(Area{0, 0, 1000, 1000});
    Result<std::vector<fw::Monitor>> monitors = app.available_monitors();
    const Area work = monitors ? tray_work_area(*monitors, bounds) : bounds;
    const Point target = tray_panel_position(anchor, bounds, work);

    diag(tray_diagnostic_line(from_keyboard, anchor, target, bounds));
    place_and_show(*window, target);
}

void hide_floating_window_on_main_thread(const fw::App& app, const std::string& label,
                                         std::optional<uint64_t> session) {
    std::optional<fw::WindowHandle> window = app.get_webview_window(label);
    if (!window) return;
    const bool active = query_true(window->is_visible()) && query_true(window->is_focused());
    ShellState* state = desktop::state_if_registered<ShellState>(app);
    if (state == nullptr) return;
    auto ended = state->popover_sessions.with_lock([&](PopoverSessions& sessions) {
        return end_popover_session(sessions, label, session,
                                   active ? PopoverActivity::Active : PopoverActivity::Inactive);
    });
    // The window is hidden only if this call ended its session; an unusable lock, a stale number
    // or an inactive window leaves it alone. The session goes first, so a failing hide is logged
    // and does not bring it back.
    if (!ended || !*ended) return;
    Result<void> hidden = window->hide();
    if (!hidden) diag_line("隐藏浮窗失败: ", hidden.error());
}

void on_popover_window_event(const fw::App& app, const std::string& label, const fw::WindowEvent& event) {
    if (event.kind() != fw::WindowEventKind::Focused || event.is_focused()) return;
    // The session stays open: the page may still name it, and get_quick_add_session still answers it.
    if (std::optional<fw::WindowHandle> window = app.get_webview_window(label)) (void)window->hide();
    // Only the tray panel needs the time of its hide: toggle_tray_window measures the next click
    // on the icon against it.
    if (label != desktop::kTrayWindowLabel) return;
    if (ShellState* state = desktop::state_if_registered<ShellState>(app)) {
        const fw::MonoTime now = app.clock().now();
        (void)state->tray_hidden_at.with_lock(
            [&](std::optional<fw::MonoTime>& hidden_at) { hidden_at = now; });
    }
}

void request_show_quick_add(const fw::App& app) {
    run_on_main_or_report(app, "显示快速添加失败: ", [app] { show_quick_add(app); });
}

void request_tray_toggle(const fw::App& app, TrayToggleSource source) {
    run_on_main_or_report(app, "显示托盘窗口失败: ", [app, source] { toggle_tray_window(app, source); });
}

void hide_floating_window(const fw::App& app, const std::string& label, std::optional<uint64_t> session) {
    // The captures are copies, because a posted task may run after the caller has returned and its
    // arguments are gone.
    run_on_main_or_report(app, "关闭浮窗失败: ", [app, label, session] {
        hide_floating_window_on_main_thread(app, label, session);
    });
}

}  // namespace korvane::shell
