// The start's sweep of temporary files that a crash left behind: an atomic write that the process did
// not live to rename leaves "<target>.<pid>.<n>.tmp" (the migration store: "<stem>.<pid>.<n>.tmp")
// beside its target for good. Set-up runs it, which the framework reaches only once this process
// holds the single instance: a second launch ends before it and never touches the files of the
// running first one. Only the program's exact temporary names in the folders it writes atomically
// go, and only those of process ids that no longer run and that have not changed for an hour (the
// rule of remove_stale_temp_files, base/atomic_file.h).
//
// The updater's leftovers in the program's folder go the same way: they carry no process id, and only
// this process may be installing once it holds the single instance.
//
// Thread: the main thread during set-up (a handful of small folder listings).
#pragma once

#include <cstddef>
#include <filesystem>

#include "framework/fwd.h"

namespace korvane::app {

// Sweeps the configuration folder (the settings file "desktop-settings.json" and the window-state
// file "window-state.json") and the migration store (its root and each run's staging folder). A
// folder that cannot be found or read is skipped. Answers how many files were removed.
std::size_t sweep_stale_temp_files(const fw::App& app);

// Sweeps the program's folder of what an update install cut short left there: the updater's staging
// folders ".korvane-update-XXXXXX" and its temporary copies "." + the program's name + ".update-XXXXXX"
// (updater::remove_update_leftovers). Set-up runs it before any install can start. Answers how many
// went.
std::size_t sweep_update_leftovers(const std::filesystem::path& executable);

}  // namespace korvane::app
