// Fuzzes the staged manifest's check with arbitrary manifest texts. The streaming outline reader is
// compared with the same outline taken from the whole parsed value (the strict last-wins JSON reader
// of the store's files): both must accept the same texts and keep the same members, repeated ones
// included. The full check then runs against a small staging folder, and must answer one of its
// codes, "MIGRATION_MANIFEST_INVALID" for every text the reader refuses, and a summary of exactly the
// listed blobs when it passes.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "migration/json_file.h"
#include "migration/manifest_outline.h"
#include "migration/manifest_validation.h"

namespace {

using namespace korvane;
using namespace korvane::migration;

constexpr const char* kOwner = "u";

std::filesystem::path g_staging;

void remove_staging() {
    std::error_code ignored;
    std::filesystem::remove_all(g_staging, ignored);
}

std::optional<std::uint64_t> unsigned_member(const Json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
    return found->get<std::uint64_t>();
}

std::optional<std::string> string_member(const Json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The outline as the whole value shows it: the reference the streaming reader must match.
ManifestOutline outline_of(const Json& manifest) {
    ManifestOutline outline;
    if (!manifest.is_object()) return outline;
    outline.is_object = true;
    outline.schema_version = unsigned_member(manifest, "schemaVersion");
    outline.database_version = unsigned_member(manifest, "databaseVersion");
    outline.owner_id = string_member(manifest, "ownerId");
    if (auto storage = manifest.find("localStorage"); storage != manifest.end() && storage->is_object()) {
        outline.local_storage_is_object = true;
        outline.local_storage_owner = string_member(*storage, std::string(kLocalStorageOwnerKey).c_str());
    }
    if (auto tables = manifest.find("tables"); tables != manifest.end() && tables->is_array()) {
        outline.tables_is_array = true;
        for (const Json& table : *tables) {
            if (!table.is_object()) continue;
            std::optional<std::string> name = string_member(table, "name");
            if (!name) continue;
            auto index = std::find(kRequiredManifestTables.begin(), kRequiredManifestTables.end(), *name);
            if (index != kRequiredManifestTables.end())
                outline.required_tables.set(
                    static_cast<std::size_t>(index - kRequiredManifestTables.begin()));
        }
    }
    auto blobs = manifest.find("blobs");
    if (blobs == manifest.end()) return outline;
    if (!blobs->is_array()) {
        outline.blobs_shape = ManifestBlobsShape::NotArray;
        return outline;
    }
    outline.blobs_shape = ManifestBlobsShape::Array;
    for (const Json& blob : *blobs) {
        ManifestBlobOutline& entry = outline.blobs.emplace_back();
        if (!blob.is_object()) continue;
        entry.id = unsigned_member(blob, "id");
        entry.size = unsigned_member(blob, "size");
        auto chunks = blob.find("chunks");
        if (chunks == blob.end() || !chunks->is_array()) continue;
        entry.chunks_is_array = true;
        for (const Json& chunk : *chunks) {
            ManifestChunkOutline& piece = entry.chunks.emplace_back();
            if (!chunk.is_object()) continue;
            piece.offset = unsigned_member(chunk, "offset");
            piece.size = unsigned_member(chunk, "size");
            std::optional<std::string> digest = string_member(chunk, "sha256");
            if (digest && digest->size() == 64 &&
                digest->find_first_not_of("0123456789abcdef") == std::string::npos) {
                piece.sha256 = digest;
            }
        }
    }
    return outline;
}

bool is_check_code(std::string_view code) {
    static constexpr std::string_view codes[] = {
        "MIGRATION_MANIFEST_INVALID", "MIGRATION_TABLE_MISSING", "MIGRATION_BLOB_INVALID",
        "MIGRATION_BLOB_MISSING",     "MIGRATION_BLOB_SIZE",     "MIGRATION_CHUNK_GAP",
        "MIGRATION_CHUNK_INVALID",    "MIGRATION_READ_FAILED",
    };
    return std::find(std::begin(codes), std::end(codes), code) != std::end(codes);
}

}  // namespace

// A staging folder for the whole run: blob 0 holds "abc", blob 1 nothing, blob 2 is missing.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvane-fuzz-manifest-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    g_staging = pattern;
    std::atexit(remove_staging);
    std::ofstream(g_staging / "blob-0.bin", std::ios::binary) << "abc";
    std::ofstream(g_staging / "blob-1.bin", std::ios::binary);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    std::optional<ManifestOutline> streamed = read_manifest_outline(text);
    std::optional<Json> whole = parse_json_text(text, TopLevelKeys::LastWins);
    if (streamed.has_value() != whole.has_value()) std::abort();
    if (streamed && *streamed != outline_of(*whole)) std::abort();

    Result<ManifestSummary> checked = validate_migration_manifest(g_staging, text, kOwner);
    if (!checked) {
        if (!is_check_code(checked.error())) std::abort();
        if (!streamed && checked.error() != "MIGRATION_MANIFEST_INVALID") std::abort();
        return 0;
    }
    if (!streamed || checked->blobs.size() != streamed->blobs.size()) std::abort();
    return 0;
}
