// Tray icon and its menu. MenuItem and Menu are values; TrayIconBuilder builds an icon that the App
// then keeps under its id (App::tray_by_id). Threads: builders on the main thread (as the set-up hook
// does); TrayHandle::set_visible and is_displayed from any thread (run on main, caller waits). Handlers are
// called on the main thread. An icon is built even when no tray host is running (it is then not displayed).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "framework/types.h"

namespace korvane::fw {

class App;
class TrayHandle;
namespace detail {
class AppCore;
class TrayCore;
}  // namespace detail

class MenuItem {
public:
    // Fails with "menu item id must not be empty" for an empty id.
    static Result<MenuItem> with_id(std::string id, std::string text, bool enabled,
                                    std::optional<std::string> accelerator);
    const std::string& id() const { return m_id; }
    const std::string& text() const { return m_text; }
    bool enabled() const { return m_enabled; }
    const std::optional<std::string>& accelerator() const { return m_accelerator; }

private:
    std::string m_id;
    std::string m_text;
    bool m_enabled = true;
    std::optional<std::string> m_accelerator;
};

class Menu {
public:
    static Result<Menu> with_items(std::vector<MenuItem> items);
    const std::vector<MenuItem>& items() const { return m_items; }

private:
    std::vector<MenuItem> m_items;
};

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };
enum class TrayIconEventKind { Click, DoubleClick, Enter, Move, Leave };

struct TrayIconEvent {
    TrayIconEventKind kind = TrayIconEventKind::Click;
    std::string id;                                        // the icon's id
    MouseButton button = MouseButton::Left;                // Click, DoubleClick
    MouseButtonState button_state = MouseButtonState::Up;  // Click
    PhysicalPosition<double> position;                     // pointer, physical pixels
};

struct TrayIcon {
    uint32_t width = 0;
    uint32_t height = 0;
    Bytes rgba;  // width * height * 4 bytes, rows from the top
};

using MenuEventHandler = std::function<void(App& app, const std::string& item_id)>;
using TrayIconEventHandler = std::function<void(const TrayHandle& tray, const TrayIconEvent& event)>;
// Whether a tray host is there to show the icon (shown or hidden by set_visible): reported when it
// changes, the first time when a host is found (none is assumed before).
using TrayHostHandler = std::function<void(const TrayHandle& tray, bool host_present)>;

// What a tray icon is built with; the backend receives it without the handlers.
struct TraySpec {
    std::string id;
    std::optional<std::string> tooltip;
    std::optional<TrayIcon> icon;
    std::optional<Menu> menu;
    bool show_menu_on_left_click = true;
};

class TrayIconBuilder {
public:
    explicit TrayIconBuilder(std::string id);
    TrayIconBuilder& tooltip(std::string text);
    // Fails at build() when rgba.size() != width * height * 4.
    TrayIconBuilder& icon(Bytes rgba, uint32_t width, uint32_t height);
    TrayIconBuilder& menu(Menu menu);
    TrayIconBuilder& show_menu_on_left_click(bool show);
    TrayIconBuilder& on_menu_event(MenuEventHandler handler);
    TrayIconBuilder& on_tray_icon_event(TrayIconEventHandler handler);
    TrayIconBuilder& on_host_change(TrayHostHandler handler);
    // Builds and registers the icon under its id (replacing an icon of the same id).
    Result<TrayHandle> build(const App& app);

private:
    TraySpec m_spec;
    MenuEventHandler m_on_menu;
    TrayIconEventHandler m_on_icon;
    TrayHostHandler m_on_host;
};

class TrayHandle {
public:
    explicit TrayHandle(std::shared_ptr<detail::TrayCore> core);
    const std::string& id() const;
    App app() const;
    Result<void> set_visible(bool visible) const;
    // Whether the user can see the icon now (a tray host shows it); fails when the icon is gone.
    Result<bool> is_displayed() const;
    const std::shared_ptr<detail::TrayCore>& core() const { return m_core; }

private:
    std::shared_ptr<detail::TrayCore> m_core;
};

}  // namespace korvane::fw
