// The update manifest that the update endpoint serves, the versions it writes, and the
// Update record that the page reads after a check. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/semver.h"

namespace korvane::updater {

// A manifest larger than this is refused before parsing: a real one is a few kilobytes of notes.
inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;

// The platform entry this build installs from.
inline constexpr std::string_view kPlatformKey = "linux-x86_64";

// A version as the update endpoint writes it: blanks around it and a leading "v" are allowed, then
// the strict semantic-version form. Build metadata is dropped: it takes no part in ordering and the
// page is shown versions without it.
std::optional<SemVer> parse_update_version(std::string_view text);

struct UpdateManifest {
    SemVer version;
    std::string version_text;  // as the manifest wrote it, less a leading "v"
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::optional<std::string> min_version;
    std::optional<std::string> urgency;
    std::string url;        // the package of kPlatformKey
    std::string signature;  // Base64 of the whole .minisig file
    Json raw;               // the whole manifest object
};

// Parses the manifest text; errors name the field at fault.
Result<UpdateManifest> parse_update_manifest(std::string_view text);

// The record that the check answers when the manifest offers a newer version than `current`:
// `version`, `currentVersion`, `date`, `body` (absent without notes), `rawJson`.
Json update_record(const UpdateManifest& manifest, const SemVer& current);

// Whether the manifest offers a version newer than `current`.
bool offers_newer(const UpdateManifest& manifest, const SemVer& current);

}  // namespace korvane::updater
