/*
 * Picks the folders and name prefixes to sweep, leaves the deleting to the base, migration and
 * updater helpers, and adds up what they removed. A diagnostic line is written only when something
 * went, so an ordinary start logs nothing.
 */
#include "app/stale_temp_files.h"

#include <string_view>

#include "base/atomic_file.h"
#include "base/diagnostics.h"
#include "framework/app.h"
#include "migration/migration_app.h"
#include "migration/migration_store.h"
#include "shell/settings_file.h"
#include "updater/package.h"

namespace korvane::app {

std::size_t sweep_stale_temp_files(const fw::App& app) {
    std::size_t removed = 0;
    if (Result<std::filesystem::path> config = app.path().app_config_dir()) {
        // The atomic writer names its temporary after the whole target name.
        static constexpr std::string_view kConfigPrefixes[] = {shell::kSettingsFileName,
                                                               fw::kWindowStateFileName};
        // With the prefix "desktop-settings.json", a leftover "desktop-settings.json.4711.3.tmp"
        // matches, while the settings file itself does not.
        removed += korvane::remove_stale_temp_files(*config, kConfigPrefixes);
    }
    // Independent of the block above: a configuration folder that cannot be found does not keep
    // the store from being swept.
    if (Result<std::filesystem::path> store = migration::migration_storage_root(app)) {
        removed += migration::remove_stale_temp_files(*store);
    }
    if (removed > 0) diag_line("[start] removed ", removed, " temporary files left by an earlier run");
    return removed;
}

std::size_t sweep_update_leftovers(const std::filesystem::path& executable) {
    const std::size_t removed = updater::remove_update_leftovers(executable);
    if (removed > 0)
        diag_line("[start] removed ", removed, " files an unfinished update left beside the program");
    return removed;
}

}  // namespace korvane::app
