// The native check of a staged manifest: the manifest's own members against the run, and the blob
// entries against the blob files of the run's staging folder, before the run may be read back by the
// target page.
//
// The manifest holds an account's whole offline metadata, so the check never builds it as a JSON
// value: one streaming pass over the text keeps only what is checked (the version numbers, the owner,
// the local-storage owner key, the table names and the blob entries), then the checks run in their
// fixed order. The text is read to its end before any check, so text that is not exactly one JSON
// value, or that nests more than kMaxJsonDepth arrays and objects, is "MIGRATION_MANIFEST_INVALID"
// whatever it holds earlier. A member named twice in one object keeps its last value, as the target
// page's JSON reader does, so what passes here is what the page restores.
//
// Thread: any (the stage command calls it under the migration run lock, which keeps the staging
// folder still). Reads blob files; writes nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace korvane::migration {

// One checked piece of a blob: `size` bytes from `offset`, whose SHA-256 is `sha256` (64 lowercase
// hexadecimal characters).
struct ManifestChunk {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::string sha256;

    friend bool operator==(const ManifestChunk&, const ManifestChunk&) = default;
};

// One checked blob entry; its bytes are the staging folder's "blob-<id>.bin".
struct ManifestBlob {
    std::uint64_t id = 0;
    std::uint64_t size = 0;
    std::vector<ManifestChunk> chunks;

    friend bool operator==(const ManifestBlob&, const ManifestBlob&) = default;
};

// What a valid manifest told the check about the staged files: its blob entries in id order (none
// when the manifest has no `blobs` member).
struct ManifestSummary {
    std::vector<ManifestBlob> blobs;

    friend bool operator==(const ManifestSummary&, const ManifestSummary&) = default;
};

// Checks the whole text of a staged manifest against the run's owner and the blob files in
// `staging_dir`. The first failing check decides the answer: "MIGRATION_MANIFEST_INVALID",
// "MIGRATION_TABLE_MISSING", "MIGRATION_BLOB_INVALID", "MIGRATION_BLOB_MISSING",
// "MIGRATION_BLOB_SIZE", "MIGRATION_CHUNK_GAP", "MIGRATION_CHUNK_INVALID" or
// "MIGRATION_READ_FAILED". Blob files are read once each, front to back, one chunk at a time; blob
// files without an entry are not looked at.
Result<ManifestSummary> validate_migration_manifest(const std::filesystem::path& staging_dir,
                                                    std::string_view manifest_text,
                                                    std::string_view owner_id);

}  // namespace korvane::migration
