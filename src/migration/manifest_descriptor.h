// The staged manifest's descriptor: its size and SHA-256, kept beside it as
// "manifest-descriptor.json" so the target side can load and check the manifest chunk by chunk.
// Values only; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace korvane::migration {

struct ManifestDescriptor {
    std::uint64_t size = 0;  // the manifest's length in bytes as sent
    std::string sha256;      // 64 lowercase hexadecimal characters

    friend bool operator==(const ManifestDescriptor&, const ManifestDescriptor&) = default;
};

// Whether `text` is 64 lowercase hexadecimal digits, the only texts that can equal a computed SHA-256
// (the page and the store write digests in lowercase).
bool is_sha256_text(std::string_view text);

// {"size":…,"sha256":…}, compact, in that order.
Json manifest_descriptor_to_json(const ManifestDescriptor& descriptor);
std::string serialize_manifest_descriptor(const ManifestDescriptor& descriptor);

// staging folder / "manifest-descriptor.json", replaced atomically (the codes of write_json_atomic).
Result<void> write_manifest_descriptor_file(const std::filesystem::path& staging_dir,
                                            const ManifestDescriptor& descriptor);

// One JSON object holding `size` (an unsigned integer) and `sha256` (a text) once each; other keys
// are ignored. Anything else: "MIGRATION_MANIFEST_INVALID". The values are not validated further.
Result<ManifestDescriptor> parse_manifest_descriptor(std::string_view text);

}  // namespace korvane::migration
