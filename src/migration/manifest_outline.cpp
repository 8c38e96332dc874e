#include "migration/manifest_outline.h"

#include <algorithm>
#include <exception>

#include "base/input_limits.h"
#include "base/json.h"
#include "migration/manifest_descriptor.h"

namespace korvane::migration {

namespace {

// What a container or a value stands for in the manifest. A container's role decides how its keys
// (or elements) are read; a value's role decides which member of the outline it sets.
enum class Role : std::uint8_t {
    Ignored,
    Manifest,
    SchemaVersion,
    DatabaseVersion,
    OwnerId,
    LocalStorage,
    LocalStorageOwner,
    Tables,
    Table,
    TableName,
    Blobs,
    Blob,
    BlobId,
    BlobSize,
    BlobChunks,
    Chunk,
    ChunkOffset,
    ChunkSize,
    ChunkSha256,
};

constexpr int kNoRequiredTable = -1;

int required_table_index(std::string_view name) {
    auto found = std::find(kRequiredManifestTables.begin(), kRequiredManifestTables.end(), name);
    if (found == kRequiredManifestTables.end()) return kNoRequiredTable;
    return static_cast<int>(found - kRequiredManifestTables.begin());
}

// Receives the parser's events and keeps the outline. The parser itself keeps no recursion either,
// so the depth of the text never reaches the machine stack.
class OutlineReader {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    ManifestOutline take_outline() { return std::move(m_outline); }

    bool null() { return scalar(); }
    bool boolean(bool) { return scalar(); }
    // Only a negative integer arrives here ("-0" included), and no kept number may have a sign.
    bool number_integer(number_integer_t) { return scalar(); }
    bool number_float(number_float_t, const string_t&) { return scalar(); }

    bool number_unsigned(number_unsigned_t value) {
        const Role role = begin_value();
        switch (role) {
            case Role::SchemaVersion:
                m_outline.schema_version = value;
                break;
            case Role::DatabaseVersion:
                m_outline.database_version = value;
                break;
            case Role::BlobId:
                current_blob().id = value;
                break;
            case Role::BlobSize:
                current_blob().size = value;
                break;
            case Role::ChunkOffset:
                current_chunk().offset = value;
                break;
            case Role::ChunkSize:
                current_chunk().size = value;
                break;
            default:
                break;
        }
        return true;
    }

    bool string(string_t& value) {
        const Role role = begin_value();
        switch (role) {
            case Role::OwnerId:
                m_outline.owner_id = std::move(value);
                break;
            case Role::LocalStorageOwner:
                m_outline.local_storage_owner = std::move(value);
                break;
            case Role::TableName:
                m_table_name = required_table_index(value);
                break;
            case Role::ChunkSha256:
                if (is_sha256_text(value)) current_chunk().sha256 = std::move(value);
                break;
            default:
                break;
        }
        return true;
    }

    bool binary(binary_t&) { return false; }

    bool start_object(std::size_t) {
        Role role = begin_value();
        switch (role) {
            case Role::Manifest:
                m_outline.is_object = true;
                break;
            case Role::LocalStorage:
                m_outline.local_storage_is_object = true;
                break;
            case Role::Table:
                m_table_name = kNoRequiredTable;
                break;
            case Role::Blob:
            case Role::Chunk:
                break;
            default:
                role = Role::Ignored;
                break;
        }
        m_frames.push_back(Frame{role, Role::Ignored});
        return true;
    }

    bool key(string_t& name) {
        Frame& frame = m_frames.back();
        frame.next = member_role(frame.role, name);
        // A repeated member replaces what an earlier one set, whatever the new value is.
        switch (frame.next) {
            case Role::SchemaVersion:
                m_outline.schema_version.reset();
                break;
            case Role::DatabaseVersion:
                m_outline.database_version.reset();
                break;
            case Role::OwnerId:
                m_outline.owner_id.reset();
                break;
            case Role::LocalStorage:
                m_outline.local_storage_is_object = false;
                m_outline.local_storage_owner.reset();
                break;
            case Role::LocalStorageOwner:
                m_outline.local_storage_owner.reset();
                break;
            case Role::Tables:
                m_outline.tables_is_array = false;
                m_outline.required_tables.reset();
                break;
            case Role::TableName:
                m_table_name = kNoRequiredTable;
                break;
            case Role::Blobs:
                m_outline.blobs_shape = ManifestBlobsShape::NotArray;
                m_outline.blobs.clear();
                break;
            case Role::BlobId:
                current_blob().id.reset();
                break;
            case Role::BlobSize:
                current_blob().size.reset();
                break;
            case Role::BlobChunks:
                current_blob().chunks_is_array = false;
                current_blob().chunks.clear();
                break;
            case Role::ChunkOffset:
                current_chunk().offset.reset();
                break;
            case Role::ChunkSize:
                current_chunk().size.reset();
                break;
            case Role::ChunkSha256:
                current_chunk().sha256.reset();
                break;
            default:
                break;
        }
        return true;
    }

    bool end_object() {
        // A table counts once its last `name` is known.
        if (m_frames.back().role == Role::Table && m_table_name != kNoRequiredTable) {
            m_outline.required_tables.set(static_cast<std::size_t>(m_table_name));
        }
        m_frames.pop_back();
        return true;
    }

    bool start_array(std::size_t) {
        const Role role = begin_value();
        switch (role) {
            case Role::Tables:
                m_outline.tables_is_array = true;
                m_frames.push_back(Frame{role, Role::Table});
                break;
            case Role::Blobs:
                m_outline.blobs_shape = ManifestBlobsShape::Array;
                m_frames.push_back(Frame{role, Role::Blob});
                break;
            case Role::BlobChunks:
                current_blob().chunks_is_array = true;
                m_frames.push_back(Frame{role, Role::Chunk});
                break;
            default:
                m_frames.push_back(Frame{Role::Ignored, Role::Ignored});
                break;
        }
        return true;
    }

    bool end_array() {
        m_frames.pop_back();
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    struct Frame {
        Role role;  // what this container is
        Role next;  // what its next value is: set by each key of an object, fixed for an array
    };

    static Role member_role(Role container, std::string_view name) {
        switch (container) {
            case Role::Manifest:
                if (name == "schemaVersion") return Role::SchemaVersion;
                if (name == "databaseVersion") return Role::DatabaseVersion;
                if (name == "ownerId") return Role::OwnerId;
                if (name == "localStorage") return Role::LocalStorage;
                if (name == "tables") return Role::Tables;
                if (name == "blobs") return Role::Blobs;
                return Role::Ignored;
            case Role::LocalStorage:
                return name == kLocalStorageOwnerKey ? Role::LocalStorageOwner : Role::Ignored;
            case Role::Table:
                return name == "name" ? Role::TableName : Role::Ignored;
            case Role::Blob:
                if (name == "id") return Role::BlobId;
                if (name == "size") return Role::BlobSize;
                if (name == "chunks") return Role::BlobChunks;
                return Role::Ignored;
            case Role::Chunk:
                if (name == "offset") return Role::ChunkOffset;
                if (name == "size") return Role::ChunkSize;
                if (name == "sha256") return Role::ChunkSha256;
                return Role::Ignored;
            default:
                return Role::Ignored;
        }
    }

    // The role of the value that starts now. An element of `blobs` or of a blob's `chunks` gets its
    // entry whatever its type, so that an element that is not an object still stands at its index.
    Role begin_value() {
        const Role role = m_frames.empty() ? Role::Manifest : m_frames.back().next;
        if (role == Role::Blob) m_outline.blobs.emplace_back();
        if (role == Role::Chunk) current_blob().chunks.emplace_back();
        return role;
    }

    bool scalar() {
        begin_value();
        return true;
    }

    // Blob and chunk roles only arise inside the entry they belong to, which is the last one added.
    ManifestBlobOutline& current_blob() { return m_outline.blobs.back(); }
    ManifestChunkOutline& current_chunk() { return m_outline.blobs.back().chunks.back(); }

    ManifestOutline m_outline;
    std::vector<Frame> m_frames;
    int m_table_name = kNoRequiredTable;  // the required-table index of the open table's last `name`
};

}  // namespace

std::optional<ManifestOutline> read_manifest_outline(std::string_view text) {
    // The JSON library skips a byte-order mark on its own; the page writes none, and its reader
    // would refuse one.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    // The JSON library takes a NUL byte between tokens for the end of the text; JSON never holds
    // one, so whatever follows it would otherwise go unread.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    if (!json_depth_within(text)) return std::nullopt;

    OutlineReader reader;
    bool parsed = false;
    try {
        parsed = Json::sax_parse(text, &reader, Json::input_format_t::json, /*strict=*/true,
                                 /*ignore_comments=*/false);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!parsed) return std::nullopt;
    return reader.take_outline();
}

}  // namespace korvane::migration
