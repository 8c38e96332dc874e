// The web-process module that the program carries inside its executable (its bytes are assembled
// into this library at build time, src/CMakeLists.txt): the navigation gate's web-process half,
// which WebKit loads into every web process of the program's context.
//
// WebKit loads every module of one folder, by path. So the program writes its own module at start
// into a folder that only this user can write, under a name that carries a hash of the module's
// bytes (a new executable never loads an old module), and keeps nothing else there:
//   <runtime folder>/<identifier>/web-process-<hash>/korvane-web-process-<hash>.so
// The runtime folder is $XDG_RUNTIME_DIR, or the user's cache folder without one or when it is
// mounted noexec (no module could be loaded from it). Every folder on the way from the runtime folder
// down and the module itself must be owned by this user and not writable by group or others; the
// folders are made 0700, not followed when they are symbolic links, and the file's bytes are compared
// with the carried ones after it is written. Anything else in the module's folder is removed, walked
// from the folder's own descriptor. The module is written under a temporary name in the private folder
// and renamed into place; temporaries that a killed start left there are removed at the next start.
// A module that cannot be placed or trusted is an error: the program does not start without its gate.
//
// Thread: any; the file work is small (one module of a few hundred KiB).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace korvane::gtk {

// The module's bytes as this executable carries them.
std::span<const std::uint8_t> carried_web_process_module();

// The first 16 hexadecimal characters of the SHA-256 of the carried module.
const std::string& carried_web_process_module_hash();

struct WebProcessModule {
    // The program's private folder: <runtime folder>/<identifier>, 0700.
    std::filesystem::path root;
    // The module's folder, which holds the module alone.
    std::filesystem::path folder;
    // The module's file in `folder`.
    std::filesystem::path file;
};

// Places the carried module as described above, under the runtime folder named by the environment.
Result<WebProcessModule> place_web_process_module(std::string_view identifier);

// Checks the placed module again, and repairs what may be repaired (a missing or changed file, a
// stranger in the folder): before each web process starts.
Result<void> check_web_process_module(const WebProcessModule& module);

}  // namespace korvane::gtk
