// The dev service's migration source page "/desktop-migration": in the window
// "offline-migration-source" of a cold start it seeds a fixture account (owner kMigrationFixtureOwner)
// into the service origin's browser storage through the front end's own store definition and exports
// it with the front end's migration library, the same bytes the target page restores with. Both
// scripts come from the built front end: "/migration-database.js" from its bundle folder and
// "/migration-dev-source.js" from the dev folder beside it (frontend/build.mjs, <bundle>-dev). The
// page begins a run, sends the blobs (0, 1, 262,144, 262,145 bytes and 3 MiB, the chunk limit's edges)
// and the manifest in checksummed chunks, stages the run, reports (page "migration-source": the run,
// the owner, the session, the descriptor, each blob's SHA-256, the tables' record counts) and has the
// program restart. A failure is reported with its step and told to the control page.
#pragma once

#include <optional>
#include <string>

namespace korvane::devservice {

inline constexpr const char* kMigrationFixtureOwner = "dev-owner-1";

// The page's HTML, with `fixture_json` as its fixture (DevServiceOptions::migration_fixture; empty:
// the fixture account).
std::string migration_source_page(const std::string& fixture_json = "");

// The body of one of the page's scripts ("/migration-database.js", "/migration-dev-source.js") read
// from the built front end in `frontend_dir` (empty: the one this build tree embeds); nullopt for
// another path or a script that is not built.
std::optional<std::string> migration_page_script(const std::string& frontend_dir, const std::string& path);

}  // namespace korvane::devservice
