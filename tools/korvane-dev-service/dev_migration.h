// The dev service's migration source page "/desktop-migration": in the window
// "offline-migration-source" of a cold start it exports a small fixture account through the source
// commands, the way the service's own page exports the planner's browser storage. It begins a run for
// the owner kMigrationFixtureOwner, sends five blobs (0, 1, 262,144, 262,145 and 3 MiB, the chunk
// limit's edges), then a manifest with the 15 required tables, their fixture records and each blob's
// chunk list, stages the run, reports (page "migration-source") and has the program restart. A
// failure is reported with the step and the command's answer, and told to the control page.
#pragma once

#include <string>

namespace korvane::devservice {

inline constexpr const char* kMigrationFixtureOwner = "dev-owner-1";

// The page's HTML.
std::string migration_source_page();

}  // namespace korvane::devservice
