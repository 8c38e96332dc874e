// The program's own commands as the pages know them, and how each runs: the expected set that the
// assembled command table is checked against (command_table_test.cpp). The product holds no second
// list: a command misspelt, declared sync instead of task, left out or added beyond these makes the
// table differ from this set. The area tests take their names from here too.
#pragma once

#include <array>
#include <string_view>

#include "commands/command_table.h"

namespace korvane::test {

// Pairs each command name with the way it is expected to run and holds the pairs in one
// compile-time array. The type is a plain aggregate, so a row is just a braced pair, and
// std::to_array works out the length: adding or dropping a row needs no count changed. Because the
// array is inline constexpr, test files that include the header share one object, and nothing has
// to run before it can be read. The rows are only data: nothing here registers or compares them,
// so a change to a command has to be matched by hand in its row.
struct ProgramCommand {
    // A view that does not own its characters, so a row must point at text that outlives it; the
    // rows use string literals, which last for the whole run. Names are exact text, in which case
    // and underscores count, and they share no single prefix: get_tray_shortcut,
    // desktop_http_request and ai_handoff_open stand side by side. The array would accept a
    // repeated name as a second element, so keep each name to one row.
    std::string_view name;
    // Written out for each command because the name does not tell it. desktop_http_cancel is Sync
    // but desktop_login_cancel is Task, and desktop_attachment_begin is Task while
    // desktop_local_attachment_begin is Sync. There is no default here: a row that left this out
    // would get a value-initialized one instead of a deliberate choice, so give both parts in a
    // new row.
    commands::Runs runs;
};

// By area: shell, server session, attachment transfer, offline data migration, notifications and
// integrations.
inline constexpr auto kProgramCommands = std::to_array<ProgramCommand>({
    {"hide_quick_add", commands::Runs::Sync},
    {"get_quick_add_session", commands::Runs::Sync},
    {"get_quick_add_shortcut", commands::Runs::Sync},
    {"set_quick_add_shortcut", commands::Runs::Sync},
    {"get_tray_shortcut", commands::Runs::Sync},
    {"set_tray_shortcut", commands::Runs::Sync},
    {"desktop_get_preferences", commands::Runs::Sync},
    {"desktop_set_tray_visible", commands::Runs::Sync},
    {"desktop_set_autostart", commands::Runs::Sync},
    {"desktop_settings_ready", commands::Runs::Sync},
    {"desktop_get_app_offline", commands::Runs::Sync},
    {"desktop_set_app_offline", commands::Runs::Sync},
    {"desktop_get_environment", commands::Runs::Sync},
    {"desktop_set_environment", commands::Runs::Task},
    {"desktop_open_developer_settings", commands::Runs::Task},
    {"desktop_record_boot", commands::Runs::Sync},
    {"desktop_record_input_focus", commands::Runs::Sync},
    {"desktop_identity_status", commands::Runs::Sync},
    {"desktop_local_identity_flushed", commands::Runs::Sync},
    {"desktop_offline_bootstrap_v1", commands::Runs::Sync},
    {"desktop_migration_status", commands::Runs::Sync},
    {"desktop_migration_retry", commands::Runs::Sync},
    {"desktop_migration_continue_legacy", commands::Runs::Sync},
    {"desktop_migration_source_progress", commands::Runs::Sync},
    {"desktop_open_login", commands::Runs::Sync},
    {"desktop_login_context", commands::Runs::Sync},
    {"desktop_login_confirm", commands::Runs::Task},
    {"desktop_login_pending", commands::Runs::Sync},
    {"desktop_login_lock", commands::Runs::Sync},
    {"desktop_login_commit", commands::Runs::Task},
    {"desktop_login_cancel", commands::Runs::Task},
    {"desktop_http_request", commands::Runs::Task},
    {"desktop_http_cancel", commands::Runs::Sync},
    {"desktop_sync_subscribe", commands::Runs::Task},
    {"desktop_sync_unsubscribe", commands::Runs::Sync},
    {"get_session_cookie_diagnostics", commands::Runs::Task},
    {"desktop_attachment_begin", commands::Runs::Task},
    {"desktop_attachment_read", commands::Runs::Task},
    {"desktop_attachment_cancel", commands::Runs::Sync},
    {"desktop_attachment_upload_begin", commands::Runs::Task},
    {"desktop_attachment_upload_write", commands::Runs::Task},
    {"desktop_attachment_upload_finish", commands::Runs::Task},
    {"desktop_attachment_upload_cancel", commands::Runs::Sync},
    {"desktop_local_attachment_begin", commands::Runs::Sync},
    {"desktop_local_attachment_write", commands::Runs::Sync},
    {"desktop_local_attachment_finish", commands::Runs::Task},
    {"desktop_local_attachment_cancel", commands::Runs::Sync},
    {"desktop_migration_begin", commands::Runs::Sync},
    {"desktop_migration_append", commands::Runs::Sync},
    {"desktop_migration_append_manifest", commands::Runs::Sync},
    {"desktop_migration_stage", commands::Runs::Sync},
    {"desktop_migration_source_restart", commands::Runs::Sync},
    {"desktop_migration_target_context", commands::Runs::Sync},
    {"desktop_migration_read_manifest", commands::Runs::Sync},
    {"desktop_migration_read_manifest_chunk", commands::Runs::Sync},
    {"desktop_migration_read_chunk", commands::Runs::Sync},
    {"desktop_migration_imported", commands::Runs::Sync},
    {"desktop_migration_verified", commands::Runs::Sync},
    {"desktop_migration_restart", commands::Runs::Sync},
    {"desktop_send_notification", commands::Runs::Task},
    {"desktop_notification_ready", commands::Runs::Sync},
    {"desktop_notification_acknowledge", commands::Runs::Sync},
    {"desktop_notification_permission", commands::Runs::Task},
    {"desktop_request_notification_permission", commands::Runs::Task},
    {"desktop_open_notification_settings", commands::Runs::Sync},
    {"desktop_intents_ready", commands::Runs::Sync},
    {"desktop_intents_pull", commands::Runs::Sync},
    {"desktop_intents_resolve", commands::Runs::Sync},
    {"desktop_intents_validate", commands::Runs::Sync},
    {"desktop_intents_unready", commands::Runs::Sync},
    {"ai_handoff_open", commands::Runs::Sync},
    {"ai_handoff_install", commands::Runs::Sync},
    {"ai_handoff_uninstall", commands::Runs::Sync},
    {"ai_handoff_plan_install", commands::Runs::Sync},
    {"ai_handoff_local_status", commands::Runs::Sync},
    {"ai_handoff_device_name", commands::Runs::Sync},
    {"ai_handoff_probe_apps", commands::Runs::Sync},
    {"ai_handoff_machine_id", commands::Runs::Sync},
    {"import_apple_calendar", commands::Runs::Task},
});

}  // namespace korvane::test
