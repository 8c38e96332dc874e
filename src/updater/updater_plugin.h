// The self-updater's page commands, "plugin:updater|<command>", registered in the command table and
// served after the access check:
//   check {}                              → null, or the Update record (update_manifest.h) with `rid`,
//                                           the id the page names the offered update by
//   download {rid, onEvent}               → null once the package is downloaded and verified; progress
//                                           on the channel `onEvent` (update_client.h's ProgressSink)
//   install {rid}                         → null once the downloaded package is installed
//   download_and_install {rid, onEvent}   → both in one call
// An offered update belongs to the page that checked (same window, same page load). One download or
// install of an offer runs at a time, and installs run one after the other. Network and file work
// runs on the application's runtime, never on the main thread; an answer comes from there.
//
// After an install the application's restart starts the installed file, not the running image, and
// the new process removes the previous executable once it is set up (discard_previous_executable).
#pragma once

#include <filesystem>

#include "commands/fwd.h"
#include "framework/app.h"
#include "updater/update_client.h"

namespace korvane::updater {

inline constexpr const char* kUpdaterPluginName = "updater";

struct UpdaterPluginOptions {
    UpdaterSettings settings;
    Json plugin_settings = Json::object();  // as the configuration holds them (endpoints, pubkey)
    std::filesystem::path executable;       // the installed program file an update replaces
};

// The plugin's configuration record (its settings, as the configuration holds them).
fw::PluginConfig updater_plugin(const UpdaterPluginOptions& options);
// Adds check, download, install and download_and_install; every call shares `options`.
void register_updater_commands(commands::CommandTable& table, UpdaterPluginOptions options);

// This process's program file, resolved now (call it at start, before any update replaces the file);
// empty when it cannot be resolved, which makes every check fail as not allowed.
std::filesystem::path running_executable();

}  // namespace korvane::updater
