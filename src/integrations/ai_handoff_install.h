// Connecting this computer's AI tools to the service and disconnecting them: the order of the file
// work, on top of the settings edits (ai_handoff_settings.h), Codex's trust tables
// (ai_handoff_codex_trust.h), the credentials (ai_handoff_credentials.h) and the careful file
// replacement (ai_handoff_files.h).
//
// Every settings change of one call is planned first; the first planning failure ends the call with
// nothing written. The planned changes are then applied as one unit with backups and rollback. The
// hook script is written executable (0755), or the tools cannot run it, and the credentials
// owner-only (0600), since they hold the device's bearer secret.
//
// Any thread, blocking file I/O; the caller serialises calls (the commands hold one lock).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "base/result.h"
#include "integrations/ai_handoff_credentials.h"
#include "integrations/ai_handoff_settings.h"

namespace korvane::integrations {

inline constexpr mode_t kHookScriptMode = 0755;
inline constexpr mode_t kCredentialsMode = 0600;

// Whether the kind's settings file (at its unresolved path) holds an own hook entry; a missing,
// unreadable or unparsable file counts as false.
bool tool_has_own_hook(const std::filesystem::path& home, HookKind kind);

// Adds the hook entry of each kind (unless its file has one), then writes the script, the
// credentials and the settings files. `now` stamps the backups.
Result<void> install_hooks(const std::vector<HookKind>& kinds, const std::filesystem::path& home,
                           const HandoffCredentials& credentials, std::chrono::system_clock::time_point now);

// Removes the own hook entries of each kind (and, for Codex, their trust tables); with `remove_key`
// also the credentials, and the script and its folders once no tool holds an own entry any more.
Result<void> uninstall_hooks(const std::vector<HookKind>& kinds, const std::filesystem::path& home,
                             bool remove_key, std::chrono::system_clock::time_point now);

}  // namespace korvane::integrations
