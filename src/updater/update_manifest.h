// The update manifest that the update endpoint serves, the semantic versions it compares, and the
// Update record that the page reads after a check. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace korvane::updater {

// A manifest larger than this is refused before parsing: a real one is a few kilobytes of notes.
inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;

// The platform entry this build installs from.
inline constexpr std::string_view kPlatformKey = "linux-x86_64";

// MAJOR.MINOR.PATCH with optional pre-release identifiers; build metadata is kept out of ordering.
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // empty: a release

    // The canonical text, without a leading "v" and without build metadata.
    std::string to_string() const;
};

// Parses "1.2.3", "v1.2.3", "1.2.3-beta.2+build.5" (leading/trailing blanks ignored). Refuses
// leading zeros in numeric parts, empty identifiers and numbers that overflow 64 bits.
std::optional<SemVer> parse_semver(std::string_view text);

// Semantic-version precedence: negative, zero or positive as a is older, equal or newer than b.
int compare_semver(const SemVer& a, const SemVer& b);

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
