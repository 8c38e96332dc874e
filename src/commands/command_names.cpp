/*
 * Holds a compile-time table that pairs each command name with the way it runs, and offers two
 * read-only views of it: the whole list in table order, and a lookup by exact name. Both hand out
 * references into the same constant array, so nothing is allocated or copied and no call has to
 * come before another. The names are views of string literals, so they stay valid as long as the
 * program runs.
 */
#include "commands/command_names.h"

#include <array>

namespace korvane::commands {
namespace {

// The size is written out and must change together with the rows. One row too many does not
// compile, but one too few does: the array would then end in an entry with an empty name and
// Runs::Sync, which a lookup of "" would find.
constexpr std::array<CommandName, 79> kNames{{
    {"hide_quick_add", Runs::Sync},
    {"get_quick_add_session", Runs::Sync},
    {"get_quick_add_shortcut", Runs::Sync},
    {"set_quick_add_shortcut", Runs::Sync},
    {"get_tray_shortcut", Runs::Sync},
    {"set_tray_shortcut", Runs::Sync},
    {"desktop_get_preferences", Runs::Sync},
    {"desktop_set_tray_visible", Runs::Sync},
    {"desktop_set_autostart", Runs::Sync},
    {"desktop_settings_ready", Runs::Sync},
    {"desktop_get_app_offline", Runs::Sync},
    {"desktop_set_app_offline", Runs::Sync},
    {"desktop_get_environment", Runs::Sync},
    {"desktop_set_environment", Runs::Task},
    {"desktop_open_developer_settings", Runs::Task},
    {"desktop_record_boot", Runs::Sync},
    {"desktop_record_input_focus", Runs::Sync},
    {"desktop_identity_status", Runs::Sync},
    {"desktop_local_identity_flushed", Runs::Sync},
    {"desktop_offline_bootstrap_v1", Runs::Sync},
    {"desktop_migration_status", Runs::Sync},
    {"desktop_migration_retry", Runs::Sync},
    {"desktop_migration_continue_legacy", Runs::Sync},
    {"desktop_migration_source_progress", Runs::Sync},
    {"desktop_open_login", Runs::Sync},
    {"desktop_login_context", Runs::Sync},
    {"desktop_login_confirm", Runs::Task},
    {"desktop_login_pending", Runs::Sync},
    {"desktop_login_lock", Runs::Sync},
    {"desktop_login_commit", Runs::Task},
    {"desktop_login_cancel", Runs::Task},
    {"desktop_http_request", Runs::Task},
    {"desktop_http_cancel", Runs::Sync},
    {"desktop_sync_subscribe", Runs::Task},
    {"desktop_sync_unsubscribe", Runs::Sync},
    {"get_session_cookie_diagnostics", Runs::Task},
    {"desktop_attachment_begin", Runs::Task},
    {"desktop_attachment_read", Runs::Task},
    {"desktop_attachment_cancel", Runs::Sync},
    {"desktop_attachment_upload_begin", Runs::Task},
    {"desktop_attachment_upload_write", Runs::Task},
    {"desktop_attachment_upload_finish", Runs::Task},
    {"desktop_attachment_upload_cancel", Runs::Sync},
    {"desktop_local_attachment_begin", Runs::Sync},
    {"desktop_local_attachment_write", Runs::Sync},
    {"desktop_local_attachment_finish", Runs::Task},
    {"desktop_local_attachment_cancel", Runs::Sync},
    {"desktop_migration_begin", Runs::Sync},
    {"desktop_migration_append", Runs::Sync},
    {"desktop_migration_append_manifest", Runs::Sync},
    {"desktop_migration_stage", Runs::Sync},
    {"desktop_migration_source_restart", Runs::Sync},
    {"desktop_migration_target_context", Runs::Sync},
    {"desktop_migration_read_manifest", Runs::Sync},
    {"desktop_migration_read_manifest_chunk", Runs::Sync},
    {"desktop_migration_read_chunk", Runs::Sync},
    {"desktop_migration_imported", Runs::Sync},
    {"desktop_migration_verified", Runs::Sync},
    {"desktop_migration_restart", Runs::Sync},
    {"desktop_send_notification", Runs::Task},
    {"desktop_notification_ready", Runs::Sync},
    {"desktop_notification_acknowledge", Runs::Sync},
    {"desktop_notification_permission", Runs::Task},
    {"desktop_request_notification_permission", Runs::Task},
    {"desktop_open_notification_settings", Runs::Sync},
    {"desktop_intents_ready", Runs::Sync},
    {"desktop_intents_pull", Runs::Sync},
    {"desktop_intents_resolve", Runs::Sync},
    {"desktop_intents_validate", Runs::Sync},
    {"desktop_intents_unready", Runs::Sync},
    {"ai_handoff_open", Runs::Sync},
    {"ai_handoff_install", Runs::Sync},
    {"ai_handoff_uninstall", Runs::Sync},
    {"ai_handoff_plan_install", Runs::Sync},
    {"ai_handoff_local_status", Runs::Sync},
    {"ai_handoff_device_name", Runs::Sync},
    {"ai_handoff_probe_apps", Runs::Sync},
    {"ai_handoff_machine_id", Runs::Sync},
    {"import_apple_calendar", Runs::Task},
}};

}  // namespace

// The span points at static storage, so callers may keep it, and pointers to its entries, for the
// life of the program.
std::span<const CommandName> command_names() {
    return kNames;
}

// Compares whole names, case included, from the first row on. "desktop_http_cancel" matches the
// 33rd row and gives its entry with Runs::Sync; "desktop_http" matches none, since a prefix is not
// enough.
const CommandName* find_command_name(std::string_view name) {
    // The loop must bind by reference: with a copy, the address returned below would be that of a
    // local that is gone after the return.
    for (const CommandName& entry : kNames) {
        if (entry.name == name) return &entry;
    }
    // An empty name also ends here, as no row has one, and so does a "plugin:" key.
    return nullptr;
}

}  // namespace korvane::commands
