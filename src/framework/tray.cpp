/*
 * Builds menus and tray icons and passes calls and events between the program and the native tray.
 * TrayIconBuilder gathers a TraySpec and the handlers, and build has the AppCore create the tray
 * on the main thread. The resulting TrayHandle shares a TrayCore, through which it reaches the
 * native icon; events take the opposite way, from TrayCore to the handlers. After TrayCore::drop,
 * handles may still exist, but events no longer reach a handler.
 */
#include "framework/tray.h"

#include <utility>

#include "framework/app_core.h"

namespace korvane::fw {

// The accelerator is parsed only to refuse a bad one early. The item keeps the caller's text, not
// the canonical form, so "ctrl+q" stays "ctrl+q".
Result<MenuItem> MenuItem::with_id(std::string id, std::string text, bool enabled,
                                   std::optional<std::string> accelerator) {
    if (id.empty()) return Err("menu item id must not be empty");
    if (accelerator) {
        auto parsed = Shortcut::parse(*accelerator);
        if (!parsed) return Err(parsed.error());
    }
    MenuItem item;
    item.m_id = std::move(id);
    item.m_text = std::move(text);
    item.m_enabled = enabled;
    item.m_accelerator = std::move(accelerator);
    return item;
}

// Ids must be unique because a menu event carries nothing but the item id. Each pair is compared,
// so the cost grows with the square of the item count; an empty list is accepted.
Result<Menu> Menu::with_items(std::vector<MenuItem> items) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        for (std::size_t j = i + 1; j < items.size(); ++j) {
            if (items[i].id() == items[j].id()) return Err("duplicate menu item id " + items[i].id());
        }
    }
    Menu menu;
    menu.m_items = std::move(items);
    return menu;
}

TrayIconBuilder::TrayIconBuilder(std::string id) {
    m_spec.id = std::move(id);
}

TrayIconBuilder& TrayIconBuilder::tooltip(std::string text) {
    m_spec.tooltip = std::move(text);
    return *this;
}

// The size is checked only in build, since a chained setter has no way to return an error.
TrayIconBuilder& TrayIconBuilder::icon(Bytes rgba, uint32_t width, uint32_t height) {
    m_spec.icon = TrayIcon{width, height, std::move(rgba)};
    return *this;
}

TrayIconBuilder& TrayIconBuilder::menu(Menu menu) {
    m_spec.menu = std::move(menu);
    return *this;
}

TrayIconBuilder& TrayIconBuilder::show_menu_on_left_click(bool show) {
    m_spec.show_menu_on_left_click = show;
    return *this;
}

TrayIconBuilder& TrayIconBuilder::on_menu_event(MenuEventHandler handler) {
    m_on_menu = std::move(handler);
    return *this;
}

TrayIconBuilder& TrayIconBuilder::on_host_change(TrayHostHandler handler) {
    m_on_host = std::move(handler);
    return *this;
}

TrayIconBuilder& TrayIconBuilder::on_tray_icon_event(TrayIconEventHandler handler) {
    m_on_icon = std::move(handler);
    return *this;
}

Result<TrayHandle> TrayIconBuilder::build(const App& app) {
    // A 2 x 2 icon needs 16 bytes. The cast makes the product a size_t; in 32 bits, 65536 x 65536
    // would wrap to 0.
    if (m_spec.icon &&
        m_spec.icon->rgba.size() != static_cast<std::size_t>(m_spec.icon->width) * m_spec.icon->height * 4) {
        return Err("tray icon: the RGBA data does not match its size");
    }
    auto core = app.core();
    // The lambda borrows the builder's members by reference, which holds because this call waits
    // for the lambda's result.
    return app.invoke_on_main(
        [&]() -> Result<TrayHandle> { return core->build_tray(m_spec, m_on_menu, m_on_icon, m_on_host); });
}

TrayHandle::TrayHandle(std::shared_ptr<detail::TrayCore> core) : m_core(std::move(core)) {}

const std::string& TrayHandle::id() const {
    return m_core->id();
}

App TrayHandle::app() const {
    return App(m_core->app());
}

Result<void> TrayHandle::set_visible(bool visible) const {
    auto app = m_core->app();
    if (!app) return Err("tray icon not found");
    // The lambda owns a share of the TrayCore, so it does not depend on this handle.
    auto core = m_core;
    return App(app).invoke_on_main([core, visible]() -> Result<void> {
        // Looked up on the main thread just before use, because drop may have destroyed the native
        // tray since the handle was made.
        NativeTray* native = core->native();
        if (!native) return Err("tray icon not found");
        return native->set_visible(visible);
    });
}

// Takes the same path as set_visible: first the app, then the native tray on the main thread.
Result<bool> TrayHandle::is_displayed() const {
    auto app = m_core->app();
    if (!app) return Err("tray icon not found");
    auto core = m_core;
    return App(app).invoke_on_main([core]() -> Result<bool> {
        NativeTray* native = core->native();
        if (!native) return Err("tray icon not found");
        return native->is_displayed();
    });
}

namespace detail {

// The app is held weakly: it keeps the tray under its id, so a strong reference back would keep
// both alive.
TrayCore::TrayCore(std::weak_ptr<AppCore> app, std::string id, MenuEventHandler on_menu,
                   TrayIconEventHandler on_icon, TrayHostHandler on_host)
    : m_app(std::move(app)),
      m_id(std::move(id)),
      m_on_menu(std::move(on_menu)),
      m_on_icon(std::move(on_icon)),
      m_on_host(std::move(on_host)) {}

// Clearing the handlers also releases what their closures captured, such as a TrayHandle that
// would otherwise keep this object alive.
void TrayCore::drop() {
    m_native.reset();
    m_on_menu = nullptr;
    m_on_icon = nullptr;
    m_on_host = nullptr;
}

void TrayCore::on_host_changed(bool present) {
    if (!m_on_host) return;
    auto self = shared_from_this();
    // Called through a copy, because a drop during the call clears m_on_host and would destroy the
    // running function.
    auto handler = m_on_host;
    handler(TrayHandle(self), present);
}

void TrayCore::on_icon_event(const TrayIconEvent& event) {
    if (!m_on_icon) return;
    // The handler may replace or drop this tray; keep it (and the handler) alive for the call.
    auto self = shared_from_this();
    auto handler = m_on_icon;
    handler(TrayHandle(self), event);
}

void TrayCore::on_menu_event(const std::string& item_id) {
    // The lock keeps the app alive during the handler; if the app is gone, the event is ignored.
    auto app = m_app.lock();
    if (!m_on_menu || !app) return;
    auto handler = m_on_menu;
    // The handler takes a non-const App&, which cannot bind to a temporary.
    App handle(app);
    handler(handle, item_id);
}

}  // namespace detail
}  // namespace korvane::fw
