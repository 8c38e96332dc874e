/*
 * Builds the command table by handing one empty table, by reference, to each subsystem's
 * registration function in turn and returning it by value. Nothing is executed here; each
 * registrar adds its own names and handlers, so a new command goes into its subsystem's registrar,
 * and a new subsystem needs a call here. The calls are grouped by subsystem, with the framework
 * and plugin commands last. Of the arguments, only the updater's options carry configuration; the
 * other registrars get nothing but the table.
 */
#include "app/command_table_assembly.h"

#include <utility>

#include "app/process_commands.h"
#include "commands/framework_commands.h"

#include "integrations/ai_handoff_commands.h"
#include "integrations/app_intents_commands.h"
#include "integrations/calendar_import.h"
#include "integrations/notification_commands.h"
#include "migration/migration_control_commands.h"
#include "migration/source_commands.h"
#include "migration/target_commands.h"
#include "session/bridge_commands.h"
#include "session/login_commands.h"
#include "session/login_handover.h"
#include "session/offline_bootstrap.h"
#include "session/sync_subscriptions.h"
#include "shell/diagnostics_commands.h"
#include "shell/environment_commands.h"
#include "shell/identity_commands.h"
#include "shell/quick_add_commands.h"
#include "shell/settings_commands.h"
#include "shell/shortcut_commands.h"
#include "shell/tray_commands.h"
#include "transfer/download_commands.h"
#include "transfer/local_export_commands.h"
#include "transfer/upload_commands.h"

namespace korvane::app {

// The options are taken by value so that they can be moved on to the updater's registrar.
commands::CommandTable assemble_command_table(updater::UpdaterPluginOptions updater) {
    commands::CommandTable table;
    // Shell.
    shell::register_popover_commands(table);
    shell::register_shortcut_commands(table);
    shell::register_settings_commands(table);
    shell::register_tray_commands(table);
    shell::register_environment_commands(table);
    shell::register_diagnostics_commands(table);
    shell::register_identity_flush_commands(table);
    session::register_offline_bootstrap_command(table);
    // Offline migration: the control page and the source page's progress.
    migration::register_migration_control_commands(table);
    migration::register_migration_source_commands(table);
    migration::register_migration_target_commands(table);
    // Server session: HTTP bridge, cookie diagnostics, sync stream, sign-in and hand-over.
    session::register_bridge_commands(table);
    session::register_sync_commands(table);
    session::register_login_commands(table);
    session::register_login_handover_commands(table);
    // Attachment transfers.
    transfer::register_download_commands(table);
    transfer::register_upload_commands(table);
    transfer::register_local_export_commands(table);
    // Integrations: app intents and the calendar import.
    integrations::register_app_intent_commands(table);
    integrations::register_calendar_import_command(table);
    integrations::register_notification_commands(table);
    integrations::register_ai_handoff_commands(table);
    // The framework's and plugins' commands, behind the access table.
    commands::register_framework_commands(table);
    // Adds "plugin:process|exit" and "plugin:process|restart".
    app::register_process_commands(table);
    // `updater::` still means the namespace although the parameter has the same name, because a
    // name before `::` is looked up among namespaces and types only. The options are moved from
    // here, so nothing below may read them.
    updater::register_updater_commands(table, std::move(updater));
    return table;
}

}  // namespace korvane::app
