/*
 * Turns a manifest's size and digest into a two-member JSON record and back; the stored file and
 * the compact text are built from the same record, so their members cannot drift apart.
 */
#include "migration/manifest_descriptor.h"

#include <algorithm>

#include "base/strict_json.h"
#include "migration/migration_store.h"

namespace korvane::migration {

// The length test also refuses an empty text, which all_of alone would accept; an uppercase 'A'
// falls outside both ranges.
bool is_sha256_text(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

Json manifest_descriptor_to_json(const ManifestDescriptor& descriptor) {
    Json record = Json::object();
    record["size"] = descriptor.size;
    record["sha256"] = descriptor.sha256;
    return record;
}

std::string serialize_manifest_descriptor(const ManifestDescriptor& descriptor) {
    return manifest_descriptor_to_json(descriptor).dump();
}

Result<void> write_manifest_descriptor_file(const std::filesystem::path& staging_dir,
                                            const ManifestDescriptor& descriptor) {
    return write_json_atomic(staging_dir / kManifestDescriptorFile, manifest_descriptor_to_json(descriptor));
}

Result<ManifestDescriptor> parse_manifest_descriptor(std::string_view text) {
    Result<Json> record = parse_strict_json(text, RepeatedKeys::RefusedAtTop);
    if (!record || !record->is_object()) return Err("MIGRATION_MANIFEST_INVALID");
    auto size = record->find("size");
    auto sha256 = record->find("sha256");
    // Each end() test must precede the type test that dereferences the same iterator. A size of -1
    // or 5.0 is refused.
    if (size == record->end() || !size->is_number_unsigned() || sha256 == record->end() ||
        !sha256->is_string()) {
        return Err("MIGRATION_MANIFEST_INVALID");
    }
    // A digest such as "abc" still gets through, so its form is for the caller to test.
    return ManifestDescriptor{size->get<std::uint64_t>(), sha256->get<std::string>()};
}

}  // namespace korvane::migration
