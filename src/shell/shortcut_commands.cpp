#include "shell/shortcut_commands.h"

#include "commands/command_table.h"
#include "shell/global_shortcuts.h"
#include "shell/shell_state.h"

namespace korvane::shell {

void register_shortcut_commands(commands::CommandTable& table) {
    using namespace commands;
    using namespace commands::param;
    // The getters take the registered state as a parameter, so a missing ShellState is answered
    // with the framework's "state not managed" text before the body runs.
    table.add("get_quick_add_shortcut", Runs::Sync, handler<State<ShellState>>([](ShellState& state) {
                  return current_shortcut_text(state, ShortcutKind::QuickAdd);
              }));
    table.add("get_tray_shortcut", Runs::Sync, handler<State<ShellState>>([](ShellState& state) {
                  return current_shortcut_text(state, ShortcutKind::Tray);
              }));
    table.add("set_quick_add_shortcut", Runs::Sync,
              handler<App, OptionalText<"shortcut">>([](fw::App app, std::optional<std::string> shortcut) {
                  return set_global_shortcut(app, std::move(shortcut), ShortcutKind::QuickAdd);
              }));
    table.add("set_tray_shortcut", Runs::Sync,
              handler<App, OptionalText<"shortcut">>([](fw::App app, std::optional<std::string> shortcut) {
                  return set_global_shortcut(app, std::move(shortcut), ShortcutKind::Tray);
              }));
}

}  // namespace korvane::shell
