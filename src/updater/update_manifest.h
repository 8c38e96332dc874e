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

// The signature's trusted comment names the version it was made for, as one of its fields (separated
// by spaces or tabs): "version:" and the strict semantic version, no leading "v" ("timestamp:1700000000
// file:korvane.zip version:2.0.0"). The manifest itself is not signed, so this binds the offered version
// to the package: a package signed for 0.5.0 offered as 9.9.9 (a rollback by whoever serves the
// manifest) is refused. Build metadata takes no part, as in ordering.
inline constexpr std::string_view kSignedVersionField = "version:";

// Ok when `trusted_comment` names exactly one version and it is the manifest's; else the refusal.
Result<void> check_signed_version(const UpdateManifest& manifest, std::string_view trusted_comment);

}  // namespace korvane::updater
