// The commands of the migration control page (window "offline-migration-control", page of the app's
// own migration scheme) and the migration source page's progress report.
//
// The control page polls the status and offers two ways out of a cold start that the migration
// cannot finish: retry (restart the application) and continue without migration (back to the
// service's remote pages). Both need a cold start that is allowed to fall back; nothing in the
// program allows it, so in every start they are refused.
//
// Thread: all four run on the thread that delivers IPC (the main thread). None takes the migration
// run lock itself (continuing without migration does, inside `continue_legacy_mode`). The start-up
// parts are taken one at a time, the status before the phase where both are held; window work and
// the migration's files are never reached while a start-up lock is held.
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "commands/answer.h"
#include "commands/fwd.h"
#include "framework/fwd.h"

namespace korvane::migration {

inline constexpr const char* kSourceProgressStatus = "正在读取已有任务与文件…";
inline constexpr const char* kSourceFailedStatus =
    "暂时无法准备本机入口。请先登录并确认网络，或继续使用当前功能。";

// {"message": text, "stalled": bool, "canContinue": bool}, keys in this order. Stalled once the
// message is 20 whole seconds old.
Result<Json> desktop_migration_status(const fw::App& app, const fw::WindowHandle& window);

// Restarts the application when falling back is allowed (the call stays unanswered), else
// "MIGRATION_RETRY_DENIED".
Result<commands::NoAnswer> desktop_migration_retry(const fw::App& app, const fw::WindowHandle& window);

// Leaves the migration for the remote pages: remote entry, the pending run removed, the source and
// control windows gone and the main window shown. When leaving fails the phase goes back to cold
// start and the windows stay.
Result<void> desktop_migration_continue_legacy(const fw::App& app, const fw::WindowHandle& window);

// The source page's report: after the source caller check, the status tells of progress or failure.
Result<void> desktop_migration_source_progress(const fw::App& app, const fw::WindowHandle& window,
                                               bool failed);

// Adds desktop_migration_status, desktop_migration_retry, desktop_migration_continue_legacy and
// desktop_migration_source_progress (all synchronous).
void register_migration_control_commands(commands::CommandTable& table);

}  // namespace korvane::migration
