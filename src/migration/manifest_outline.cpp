#include "migration/manifest_outline.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/input_limits.h"
#include "base/utf8.h"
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
        while (!at_end()) {
            const char c = m_text[m_pos];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            ++m_pos;
        }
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

    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?; only an integer without sign, fraction or
    // exponent that fits 64 bits is handed on as a number.
    bool number() {
        const bool negative = m_text[m_pos] == '-';
        if (negative) ++m_pos;
        const std::size_t digits = m_pos;
        if (!skip_digits()) return false;
        if (m_text[digits] == '0' && m_pos - digits > 1) return false;
        std::string_view integer = m_text.substr(digits, m_pos - digits);
        bool plain = !negative;
        if (!at_end() && m_text[m_pos] == '.') {
            ++m_pos;
            if (!skip_digits()) return false;
            plain = false;
        }
        if (!at_end() && (m_text[m_pos] == 'e' || m_text[m_pos] == 'E')) {
            ++m_pos;
            if (!at_end() && (m_text[m_pos] == '+' || m_text[m_pos] == '-')) ++m_pos;
            if (!skip_digits()) return false;
            plain = false;
        }
        std::uint64_t value = 0;
        for (char digit : plain ? integer : std::string_view()) {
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

    // One or more decimal digits.
    bool skip_digits() {
        const std::size_t start = m_pos;
        while (!at_end() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9')
            ++m_pos;
        return m_pos > start;
    }

    // Four hexadecimal digits at `at`.
    std::optional<char32_t> hex4(std::size_t at) const {
        if (at + 4 > m_text.size()) return std::nullopt;
        char32_t value = 0;
        for (std::size_t i = at; i < at + 4; ++i) {
            const char c = m_text[i];
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= static_cast<char32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                value |= static_cast<char32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                value |= static_cast<char32_t>(c - 'A' + 10);
            } else {
                return std::nullopt;
            }
        }
        return value;
    }

    // The string that starts at the quote under m_pos, decoded into m_string.
    bool string() {
        m_string.clear();
        ++m_pos;
        for (;;) {
            // A run of characters that stand for themselves is copied whole.
            const std::size_t run = m_pos;
            while (!at_end()) {
                const auto byte = static_cast<unsigned char>(m_text[m_pos]);
                if (byte == '"' || byte == '\\' || byte < 0x20) break;
                const std::size_t length = utf8_sequence_length(m_text, m_pos);
                if (length == 0) return false;
                m_pos += length;
            }
            m_string.append(m_text.substr(run, m_pos - run));
            if (at_end()) return false;
            const char c = m_text[m_pos++];
            if (c == '"') return true;
            if (c != '\\' || at_end()) return false;  // a control character, or a cut escape
            const char escape = m_text[m_pos++];
            switch (escape) {
                case '"':
                case '\\':
                case '/':
                    m_string += escape;
                    break;
                case 'b':
                    m_string += '\b';
                    break;
                case 'f':
                    m_string += '\f';
                    break;
                case 'n':
                    m_string += '\n';
                    break;
                case 'r':
                    m_string += '\r';
                    break;
                case 't':
                    m_string += '\t';
                    break;
                case 'u': {
                    std::optional<char32_t> unit = hex4(m_pos);
                    if (!unit) return false;
                    m_pos += 4;
                    char32_t code_point = *unit;
                    if (*unit >= 0xD800 && *unit <= 0xDBFF && m_text.substr(m_pos, 2) == "\\u") {
                        const std::optional<char32_t> low = hex4(m_pos + 2);
                        if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                            code_point = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
                            m_pos += 6;
                        }
                    }
                    // A lone surrogate gets the three bytes its value would have.
                    append_utf8(m_string, code_point);
                    break;
                }
                default:
                    return false;
            }
        }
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
