// The finish of a local export: every declared byte must have arrived and be on disk, the staged file
// takes the export's name inside its staging folder, and then either a copy goes into the Downloads
// folder under a free name and is shown in its folder, or the file is opened in place with the
// default application and its folder retained until the next cancel-all sweep.
//
// Once the finish has found the export and checked that it is the caller's, the export is no longer
// live: success or failure, its staging folder goes when the finish ends (except after an open in
// place). The identity is checked again after the copy and before the open; a copy made for an
// identity that has ended is removed from Downloads.
//
// The job holds the state's lock only to take the export out and to record what it leaves behind;
// the copy, its flush and the opener run without it, under the finish's ticket (local_export_state.h),
// so the commands on the IPC thread and the sweeps never wait for them, and the opener may use the
// main thread.
//
// Threads: a task of the runtime (never the main thread).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/atomic_file.h"
#include "base/result.h"
#include "framework/app.h"
#include "framework/runtime.h"
#include "framework/window.h"
#include "transfer/local_export_state.h"

namespace korvane::transfer {

// The command's body: the job's answer, or "DESKTOP_LOCAL_FILE_WORKER_FAILED" when the job does not
// complete (an unexpected fault inside it, or the task's abort while it copies).
Result<void> desktop_local_attachment_finish(const fw::App& app, const fw::WindowHandle& window,
                                             std::uint64_t generation, const std::string& id,
                                             fw::TaskContext& task);

// The job. Answers null or the first failing step's code.
Result<void> finish_local_export(const fw::App& app, const fw::WindowHandle& window, std::uint64_t generation,
                                 const std::string& id, fw::TaskContext& task);

// The staged file's path under the export's name once every byte is there and flushed; or
// "DESKTOP_LOCAL_FILE_INCOMPLETE", "DESKTOP_LOCAL_FILE_READ_FAILED", "DESKTOP_LOCAL_FILE_WRITE_FAILED".
Result<std::filesystem::path> check_export_complete(const LocalExport& staged, const FileOps& ops);

}  // namespace korvane::transfer
