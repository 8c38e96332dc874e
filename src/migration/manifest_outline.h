// The part of a manifest's text that the native manifest check looks at, read in one streaming pass.
//
// A manifest carries an account's whole offline database, so it is never built as a JSON value here:
// the reader follows the text with an explicit stack and keeps only the version numbers, the owner,
// the local-storage owner key, which of the required tables are named, and the blob entries with
// their chunk lists. Everything else (records, schemas, other local-storage keys) is read past and
// dropped. The reader's memory is bounded by that outline, and its time is linear in the text.
//
// A member named twice in one object keeps its last value, the way the target page's JSON reader
// resolves it, so the outline describes the value the page will restore.
//
// Pure functions; any thread.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::migration {

// The object stores every manifest must carry, in the order the check looks for them.
inline constexpr std::array<std::string_view, 15> kRequiredManifestTables = {
    "events",
    "calendars",
    "localThings",
    "localThingAttachmentBlobs",
    "localThingsSyncMeta",
    "noteConflictCopies",
    "localThingsSyncBase",
    "localThingLifecycleOps",
    "localThingArchives",
    "localSyncAccountMeta",
    "localAccountSwitchStash",
    "localAttachmentDeletions",
    "agentCreateApplied",
    "sessions",
    "messages",
};

// The local-storage key that names the account whose data the page holds.
inline constexpr std::string_view kLocalStorageOwnerKey = "korvane-local-kvthings:owner";

// Numbers are kept only when they are written as an integer without sign, fraction or exponent that
// fits 64 bits ("1", not "1.0", "1e0" or "-0"); anything else in their place reads as absent. A
// digest is kept only when it is a text of 64 lowercase hexadecimal digits, the only texts that can
// equal a computed one.
struct ManifestChunkOutline {
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> size;
    std::optional<std::string> sha256;

    friend bool operator==(const ManifestChunkOutline&, const ManifestChunkOutline&) = default;
};

// One element of `blobs`; an element that is not an object has nothing set.
struct ManifestBlobOutline {
    std::optional<std::uint64_t> id;
    std::optional<std::uint64_t> size;
    bool chunks_is_array = false;
    std::vector<ManifestChunkOutline> chunks;

    friend bool operator==(const ManifestBlobOutline&, const ManifestBlobOutline&) = default;
};

enum class ManifestBlobsShape : std::uint8_t { Absent, NotArray, Array };

struct ManifestOutline {
    bool is_object = false;  // nothing below is set when the manifest is not an object
    std::optional<std::uint64_t> schema_version;
    std::optional<std::uint64_t> database_version;
    std::optional<std::string> owner_id;  // when `ownerId` is a text
    bool local_storage_is_object = false;
    std::optional<std::string> local_storage_owner;  // when the owner key holds a text
    bool tables_is_array = false;
    // Bit i: some element of `tables` is an object whose `name` is kRequiredManifestTables[i].
    std::bitset<kRequiredManifestTables.size()> required_tables;
    ManifestBlobsShape blobs_shape = ManifestBlobsShape::Absent;
    std::vector<ManifestBlobOutline> blobs;  // the elements of `blobs` when it is an array

    friend bool operator==(const ManifestOutline&, const ManifestOutline&) = default;
};

// The outline of `text`, or nothing when the text is not exactly one JSON value as the target page
// reads it (strict UTF-8, then JSON.parse): only space, tab, line feed and carriage return around it
// (no byte-order mark, no NUL byte, no comments), valid UTF-8, and arrays and objects nested at most
// kMaxJsonDepth deep. Like JSON.parse it accepts escapes of lone UTF-16 surrogates ("\ud800", which
// JSON.stringify writes for a string holding one) and numbers of any magnitude. A lone surrogate is
// kept in the three bytes its value would have (WTF-8): such a text never equals one of valid UTF-8,
// as in the page a string holding a lone surrogate never equals a well-formed one.
std::optional<ManifestOutline> read_manifest_outline(std::string_view text);

}  // namespace korvane::migration
