// The page-facing commands of the HTTP bridge: `desktop_http_request` starts a request under a
// page-chosen id and answers its outcome; `desktop_http_cancel` ends it, or remembers the cancel
// when the request has not arrived yet, so that the request is refused without being sent.
//
// Admission and the bookkeeping of ids happen under the bridge lock in one hold per step. When a
// request ends, the command removes only its own in-flight entry: a newer request that reuses the
// id after a cancel stays registered and cancellable.
//
// Threads: `desktop_http_request` runs as a task of the runtime and waits, without any lock, for
// its request's task; `desktop_http_cancel` runs on the thread that delivers IPC (main).
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "commands/answer.h"
#include "commands/argument_records.h"
#include "commands/fwd.h"
#include "framework/app.h"
#include "framework/runtime.h"
#include "framework/window.h"

namespace korvane::session {

inline constexpr const char* kRequestIdInvalid = "DESKTOP_REQUEST_ID_INVALID";
inline constexpr const char* kRequestOwnerMismatch = "DESKTOP_REQUEST_OWNER_MISMATCH";
inline constexpr const char* kRequestBusy = "DESKTOP_REQUEST_BUSY";
inline constexpr std::size_t kMaxRequestIdBytes = 100;

// `task` is the command's own task: when it is aborted (the application shuts down) the request is
// aborted with it.
Result<commands::JsonText> desktop_http_request(const fw::App& app, const fw::WindowHandle& window,
                                                commands::DesktopHttpRequest request, fw::TaskContext& task);

Result<void> desktop_http_cancel(const fw::App& app, const fw::WindowHandle& window,
                                 const std::string& request_id, std::uint64_t generation);

// Adds desktop_http_request (task), desktop_http_cancel (sync) and get_session_cookie_diagnostics
// (task).
void register_bridge_commands(commands::CommandTable& table);

}  // namespace korvane::session
