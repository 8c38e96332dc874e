// The engine's tray icons and global shortcuts: building and replacing trays, grabbing and releasing
// shortcuts, and the presses the backend reports for them.
#include "framework/app_core.h"

#include <utility>

namespace korvane::fw::detail {

// ---- Trays ----

Result<TrayHandle> AppCore::build_tray(TraySpec spec, MenuEventHandler on_menu, TrayIconEventHandler on_icon,
                                       TrayHostHandler on_host) {
    auto tray = std::make_shared<TrayCore>(weak_from_this(), spec.id, std::move(on_menu), std::move(on_icon),
                                           std::move(on_host));
    // The tray core exists before the native icon because it is the sink the backend reports to.
    // If creation fails, the registry is untouched and an older tray with the same id stays in
    // place.
    auto native = m_backend->create_tray(spec, *tray);
    if (!native) return Err(native.error());
    tray->attach(std::move(*native));
    std::shared_ptr<TrayCore> replaced;
    {
        std::lock_guard lock(m_trays_mutex);
        auto& slot = m_trays[spec.id];
        // For a new id the slot was just created empty, so replaced stays null; building the same
        // id twice moves the first tray out here.
        replaced = std::move(slot);
        slot = tray;
    }
    // Runs after the lock is released, so m_trays_mutex is not held while the old tray is torn
    // down.
    if (replaced) replaced->drop();
    return TrayHandle(tray);
}

std::shared_ptr<TrayCore> AppCore::find_tray(const std::string& id) const {
    std::lock_guard lock(m_trays_mutex);
    auto it = m_trays.find(id);
    return it == m_trays.end() ? nullptr : it->second;
}

// ---- Shortcuts ----

Result<void> AppCore::register_shortcut(const Shortcut& shortcut) {
    if (is_shortcut_registered(shortcut))
        return Err("shortcut " + shortcut.to_string() + " is already registered");
    // The id is recorded only once the grab succeeds, so a refused combination can be tried again.
    auto grabbed = m_backend->grab_shortcut(shortcut);
    if (!grabbed) return grabbed;
    std::lock_guard lock(m_shortcuts_mutex);
    m_shortcuts.insert(shortcut.id());
    return {};
}

Result<void> AppCore::unregister_shortcut(const Shortcut& shortcut) {
    if (!is_shortcut_registered(shortcut))
        return Err("shortcut " + shortcut.to_string() + " is not registered");
    // A failed release returns before the erase: the shortcut still counts as registered and its
    // presses still reach the handler.
    auto released = m_backend->ungrab_shortcut(shortcut);
    if (!released) return released;
    std::lock_guard lock(m_shortcuts_mutex);
    m_shortcuts.erase(shortcut.id());
    return {};
}

bool AppCore::is_shortcut_registered(const Shortcut& shortcut) const {
    std::lock_guard lock(m_shortcuts_mutex);
    return m_shortcuts.count(shortcut.id()) != 0;
}

void AppCore::on_shortcut(const Shortcut& shortcut, ShortcutState state) {
    // Reports for a shortcut no longer in the set are dropped.
    if (!is_shortcut_registered(shortcut) || !m_parts.shortcut_handler) return;
    App app = handle();
    auto handler = m_parts.shortcut_handler;
    handler(app, shortcut, state);
}

}  // namespace korvane::fw::detail
