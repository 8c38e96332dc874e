#include "app/command_table_assembly.h"

#include "session/bridge_commands.h"
#include "session/sync_subscriptions.h"
#include "shell/diagnostics_commands.h"
#include "shell/environment_commands.h"
#include "shell/identity_flush.h"
#include "shell/quick_add_commands.h"
#include "shell/settings_commands.h"
#include "shell/shortcut_commands.h"
#include "shell/tray_commands.h"

namespace korvane::app {

commands::CommandTable assemble_command_table() {
    commands::CommandTable table;
    // Shell.
    shell::register_popover_commands(table);
    shell::register_shortcut_commands(table);
    shell::register_settings_commands(table);
    shell::register_tray_commands(table);
    shell::register_environment_commands(table);
    shell::register_diagnostics_commands(table);
    shell::register_identity_flush_commands(table);
    // Server session: HTTP bridge, cookie diagnostics, sync stream.
    session::register_bridge_commands(table);
    session::register_sync_commands(table);
    return table;
}

}  // namespace korvane::app
