#include "shell/tray.h"

#include <array>
#include <optional>
#include <vector>

#include "desktop/missing_state.h"
#include "framework/app.h"
#include "shell/main_window.h"
#include "shell/popovers.h"
#include "shell/settings_commands.h"
#include "shell/settings_file.h"
#include "shell/shell_state.h"

namespace korvane::shell {

namespace {

struct MenuEntry {
    const char* id;
    const char* label;
};

constexpr std::array<MenuEntry, 4> kMenuEntries = {{
    {kTrayOpenMainItem, "打开 Korvane"},
    {kTrayQuickAddItem, "快速添加"},
    {kTraySettingsItem, "设置\u2026"},
    {kTrayQuitItem, "退出 Korvane"},
}};

struct IconPoint {
    double x;
    double y;
};

// The tick cut out of the logo's disc, in bitmap pixels.
constexpr std::array<IconPoint, 6> kTick = {{
    {150, 262},
    {184, 228},
    {235, 279},
    {333, 173},
    {367, 207},
    {235, 347},
}};

// Where each edge of the tick that spans the row at height `y` crosses it: a point of the row lies
// inside the tick when an odd number of these lie to its right (the even-odd rule). Worked out once
// per row rather than per pixel: the logo is drawn on the main thread before the main loop runs.
struct RowCrossings {
    std::array<double, kTick.size()> x{};
    std::size_t count = 0;
};

RowCrossings tick_crossings(double y) {
    RowCrossings crossings;
    for (std::size_t i = 0, j = kTick.size() - 1; i < kTick.size(); j = i++) {
        const IconPoint& a = kTick[i];
        const IconPoint& b = kTick[j];
        if ((a.y > y) != (b.y > y))
            crossings.x[crossings.count++] = (b.x - a.x) * (y - a.y) / (b.y - a.y) + a.x;
    }
    return crossings;
}

bool inside_tick(const RowCrossings& crossings, double x) {
    bool inside = false;
    for (std::size_t k = 0; k < crossings.count; ++k) {
        if (x < crossings.x[k]) inside = !inside;
    }
    return inside;
}

fw::Bytes draw_logo() {
    constexpr double kCentre = kTrayIconSize / 2.0;
    constexpr double kRadius = 240;
    fw::Bytes rgba(static_cast<std::size_t>(kTrayIconSize) * kTrayIconSize * 4, 0);
    for (uint32_t row = 0; row < kTrayIconSize; ++row) {
        // Sample at the pixel's centre.
        const double y = row + 0.5;
        const double dy = y - kCentre;
        const RowCrossings crossings = tick_crossings(y);
        for (uint32_t column = 0; column < kTrayIconSize; ++column) {
            const double x = column + 0.5;
            const double dx = x - kCentre;
            if (dx * dx + dy * dy > kRadius * kRadius || inside_tick(crossings, x)) continue;
            uint8_t* pixel = &rgba[(static_cast<std::size_t>(row) * kTrayIconSize + column) * 4];
            pixel[0] = 0xf2;
            pixel[1] = 0x40;
            pixel[2] = 0x2d;
            pixel[3] = 0xff;
        }
    }
    return rgba;
}

}  // namespace

fw::Bytes tray_icon_rgba() {
    return draw_logo();
}

Result<void> build_tray(const fw::App& app) {
    std::vector<fw::MenuItem> items;
    for (const MenuEntry& entry : kMenuEntries) {
        items.push_back(TRY(fw::MenuItem::with_id(entry.id, entry.label, true, std::nullopt)));
    }
    fw::Menu menu = TRY(fw::Menu::with_items(std::move(items)));

    fw::TrayIconBuilder builder(kTrayIconId);
    builder
        .tooltip(kTrayTooltip)
        // Drawn here and handed over: a MiB that no one else needs is not kept for the process's life.
        .icon(tray_icon_rgba(), kTrayIconSize, kTrayIconSize)
        .menu(std::move(menu))
        .show_menu_on_left_click(false)
        .on_menu_event(handle_tray_menu_event)
        .on_tray_icon_event(handle_tray_click)
        .on_host_change(handle_tray_host_change);
    const fw::TrayHandle tray = TRY(builder.build(app));

    const bool visible = load_desktop_settings(app).tray_visible;
    TRY(tray.set_visible(visible));
    if (ShellState* state = desktop::state_if_registered<ShellState>(app)) state->tray_visible.store(visible);
    return {};
}

bool tray_icon_displayed(const fw::App& app) {
    std::optional<fw::TrayHandle> tray = app.tray_by_id(kTrayIconId);
    if (!tray) return false;
    Result<bool> displayed = tray->is_displayed();
    return displayed.has_value() && *displayed;
}

bool tray_icon_hidden_by_settings(const fw::App& app) {
    // The flag mirrors the visibility last applied to a built icon; without an icon it says nothing.
    const ShellState* state = desktop::state_if_registered<ShellState>(app);
    return state != nullptr && !state->tray_visible.load() && app.tray_by_id(kTrayIconId).has_value();
}

void handle_tray_host_change(const fw::TrayHandle& tray, bool host_present) {
    if (host_present) return;
    const fw::App app = tray.app();
    const ShellState* state = desktop::state_if_registered<ShellState>(app);
    if (state == nullptr || state->quitting.load() || tray_icon_hidden_by_settings(app)) return;
    for (const fw::WindowHandle& window : app.webview_windows()) {
        Result<bool> visible = window.is_visible();
        if (visible && *visible) return;
    }
    show_main_window(app);
}

void quit_application(const fw::App& app) {
    // Set before the exit request, so the main window's close handling already sees it while the
    // windows go down.
    if (ShellState* state = desktop::state_if_registered<ShellState>(app)) state->quitting.store(true);
    app.exit(0);
}

void handle_tray_menu_event(fw::App& app, const std::string& item_id) {
    if (item_id == kTrayQuitItem) {
        quit_application(app);
    } else if (item_id == kTrayOpenMainItem) {
        show_main_window(app);
    } else if (item_id == kTraySettingsItem) {
        open_settings(app, "general");
    } else if (item_id == kTrayQuickAddItem) {
        request_show_quick_add(app);
    }
}

void handle_tray_click(const fw::TrayHandle& tray, const fw::TrayIconEvent& event) {
    if (event.kind != fw::TrayIconEventKind::Click || event.button != fw::MouseButton::Left ||
        event.button_state != fw::MouseButtonState::Up) {
        return;
    }
    request_tray_toggle(tray.app(), TrayToggleSource::Click);
}

}  // namespace korvane::shell
