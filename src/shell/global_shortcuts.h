// The two system-wide shortcuts: quick-add (shows or hides the quick-add window) and tray (toggles
// the tray panel as a keyboard click would). Neither has a default; each is registered only once the
// user has chosen one. The accelerator texts live in `ShellState`'s two slots while the process
// runs and in the settings file across runs; the setters change registration, file and slot
// together, rolling a registration back when a later step fails.
//
// Accelerator texts: modifiers and one key joined by "+", as the settings pages write them
// ("CmdOrCtrl+Alt+Shift+K"). `parse_accelerator` reads them (without regard to case, modifiers in any
// order, no modifier required) and `format_accelerator` writes the pages' form.
//
// Threads: the setters and getters run on the main thread, where IPC arrives; `on_global_shortcut` on the
// thread the framework reports presses on; `register_persisted_shortcuts` in the set-up hook. Lock
// order: `settings_lock` first, a slot lock only briefly inside it and never with another lock held.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "framework/fwd.h"
#include "framework/shortcut.h"

namespace korvane::shell {

struct ShellState;

enum class ShortcutKind { QuickAdd = 0, Tray = 1 };

// Reads an accelerator text. Errors name the text and the part that failed, e.g.
// "invalid accelerator \"Ctrl+Foo\": unknown key \"Foo\"".
Result<fw::Shortcut> parse_accelerator(std::string_view text);

// The pages' form: "CmdOrCtrl", "Alt", "Shift" in this order, then the key ("CmdOrCtrl+Shift+K",
// "Alt+F12", "CmdOrCtrl+/"). None for a shortcut the pages cannot write (the Super modifier or a key
// outside their set).
std::optional<std::string> format_accelerator(const fw::Shortcut& shortcut);

// Set-up, last step: registers the stored texts of the settings file, quick-add first. A text that
// does not parse or cannot be registered is reported on the diagnostics stream and leaves its slot
// empty; the file keeps it.
void register_persisted_shortcuts(const fw::App& app);
void register_shortcut(const fw::App& app, const std::string& text, ShortcutKind kind);

// Replaces the kind's shortcut by `text` (none: remove it). On success the slot holds `text` exactly
// as given; on failure nothing changes and the answer says why (Chinese sentences for the page).
Result<void> set_global_shortcut(const fw::App& app, std::optional<std::string> text, ShortcutKind kind);

// The slot's text, or none (also for a slot whose lock a failed holder poisoned: the getters
// cannot fail).
std::optional<std::string> current_shortcut_text(ShellState& state, ShortcutKind kind);

// One press of a registered shortcut: the quick-add shortcut wins over an equal tray shortcut.
void on_global_shortcut(const fw::App& app, const fw::Shortcut& pressed);

// The handler to give the framework's global-shortcut facility: presses go to on_global_shortcut,
// releases are dropped.
void handle_global_shortcut_event(fw::App& app, const fw::Shortcut& shortcut, fw::ShortcutState state);

// Building blocks of the setter, exposed for tests of the rollback texts.
Result<void> register_global_shortcut(const fw::App& app, const fw::Shortcut& shortcut);
Result<void> unregister_global_shortcut(const fw::App& app, const fw::Shortcut& shortcut);
std::string append_rollback_error(std::string error, const std::optional<Result<void>>& rollback);
// Registers `replacement` before it unregisters `previous`; persists both kinds' texts (`text` for
// `kind`, the other kind's slot for the other). Equal or both absent: nothing happens at all.
Result<void> replace_global_shortcut(const fw::App& app, std::optional<fw::Shortcut> previous,
                                     std::optional<fw::Shortcut> replacement, ShortcutKind kind,
                                     const std::optional<std::string>& text);

}  // namespace korvane::shell
