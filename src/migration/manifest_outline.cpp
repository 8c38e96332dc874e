#include "migration/manifest_outline.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/input_limits.h"
#include "base/json_scanner.h"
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
    ManifestOutline take_outline() { return std::move(m_outline); }

    // Any value the outline never keeps: null, a boolean, and every number other than an unsigned
    // integer that fits 64 bits.
    void scalar() { begin_value(); }

    void number_unsigned(std::uint64_t value) {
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
    }

    void string(std::string& value) {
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
    }

    void start_object() {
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
    }

    void key(const std::string& name) {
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
    }

    void end_object() {
        // A table counts once its last `name` is known.
        if (m_frames.back().role == Role::Table && m_table_name != kNoRequiredTable) {
            m_outline.required_tables.set(static_cast<std::size_t>(m_table_name));
        }
        m_frames.pop_back();
    }

    void start_array() {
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
    }

    void end_array() { m_frames.pop_back(); }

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

    // Blob and chunk roles only arise inside the entry they belong to, which is the last one added.
    ManifestBlobOutline& current_blob() { return m_outline.blobs.back(); }
    ManifestChunkOutline& current_chunk() { return m_outline.blobs.back().chunks.back(); }

    ManifestOutline m_outline;
    std::vector<Frame> m_frames;
    int m_table_name = kNoRequiredTable;  // the required-table index of the open table's last `name`
};

// Reads one JSON text as the target page reads the manifest (manifest_outline.h says what that
// accepts). One pass with an explicit stack of the open containers: the time is linear in the text,
// and the machine stack is the same whatever the text's depth.
//
// Tokens come from the shared scanner (base/json_scanner.h), lone surrogates kept as the page keeps
// them. The structure is followed here, event by event into the reader, and not by the scanner's
// value cursor: the page's rules differ from the cursor's (a lone surrogate passes, and so does a
// number of any magnitude, which the cursor refuses when it is too large for a double), and the
// outline takes its few values as they pass.
class OutlineParser {
public:
    OutlineParser(std::string_view text, OutlineReader& reader) : m_text(text), m_reader(reader) {}

    bool parse() {
        // Whether the containers open now are objects (true) or arrays (false).
        std::vector<bool> open;
        for (;;) {
            // A value starts here.
            skip_space();
            if (at_end()) return false;
            const char c = m_text[m_pos];
            if (c == '{' || c == '[') {
                if (open.size() >= kMaxJsonDepth) return false;
                ++m_pos;
                const bool object = c == '{';
                if (object) {
                    m_reader.start_object();
                } else {
                    m_reader.start_array();
                }
                open.push_back(object);
                skip_space();
                if (!at_end() && m_text[m_pos] == (object ? '}' : ']')) {
                    ++m_pos;
                    close(open);
                } else {
                    if (object && !key()) return false;
                    continue;
                }
            } else if (!scalar(c)) {
                return false;
            }
            // After a value: its container closes, or the next member or element follows.
            for (;;) {
                skip_space();
                if (open.empty()) return at_end();
                if (at_end()) return false;
                const char next = m_text[m_pos++];
                if (next == ',') {
                    if (open.back() && !key()) return false;
                    break;
                }
                if (next != (open.back() ? '}' : ']')) return false;
                close(open);
            }
        }
    }

private:
    bool at_end() const { return m_pos >= m_text.size(); }

    void skip_space() {
        while (!at_end() && is_json_space(m_text[m_pos]))
            ++m_pos;
    }

    void close(std::vector<bool>& open) {
        if (open.back()) {
            m_reader.end_object();
        } else {
            m_reader.end_array();
        }
        open.pop_back();
    }

    // A member's name and its colon.
    bool key() {
        skip_space();
        if (at_end() || m_text[m_pos] != '"' || !string()) return false;
        m_reader.key(m_string);
        skip_space();
        if (at_end() || m_text[m_pos] != ':') return false;
        ++m_pos;
        return true;
    }

    bool scalar(char c) {
        if (c == '"') {
            if (!string()) return false;
            m_reader.string(m_string);
            return true;
        }
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        for (std::string_view word :
             {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
            if (m_text.substr(m_pos, word.size()) == word) {
                m_pos += word.size();
                m_reader.scalar();
                return true;
            }
        }
        return false;
    }

    // Only an integer without sign, fraction or exponent that fits 64 bits is handed on as a number.
    bool number() {
        const JsonNumberToken number = scan_json_number(m_text, m_pos);
        m_pos = number.end;
        if (!number.valid) return false;
        bool plain = !number.negative && number.integer;
        std::uint64_t value = 0;
        for (char digit : plain ? number.digits : std::string_view()) {
            const auto next = static_cast<std::uint64_t>(digit - '0');
            if (value > (UINT64_MAX - next) / 10) {
                plain = false;
                break;
            }
            value = value * 10 + next;
        }
        if (plain) {
            m_reader.number_unsigned(value);
        } else {
            m_reader.scalar();
        }
        return true;
    }

    // The string that starts at the quote under m_pos, decoded into m_string; a lone surrogate is
    // kept, as JSON.parse keeps it.
    bool string() {
        m_string.clear();
        const JsonStringToken string = scan_json_string(m_text, m_pos, &m_string, LoneSurrogates::Kept);
        m_pos = string.end;
        return string.fault == JsonStringFault::None;
    }

    std::string_view m_text;
    OutlineReader& m_reader;
    std::size_t m_pos = 0;
    std::string m_string;  // the last string read, reused so that a long text is one allocation
};

}  // namespace

std::optional<ManifestOutline> read_manifest_outline(std::string_view text) {
    OutlineReader reader;
    if (!OutlineParser(text, reader).parse()) return std::nullopt;
    return reader.take_outline();
}

}  // namespace korvane::migration
