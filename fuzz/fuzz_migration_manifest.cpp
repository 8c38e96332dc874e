// Fuzzes the staged manifest's check with arbitrary manifest texts. The streaming outline reader is
// compared with the same outline taken from the whole parsed value (the strict last-wins JSON reader
// of the store's files): both must accept the same texts and keep the same members, repeated ones
// included. That reader refuses two things the page's JSON.parse (and so the outline reader) accepts,
// lone surrogate escapes and numbers beyond a double; the text it is given has them rewritten into
// what it takes with the same outline (U+FFFD, 0.5), and lone surrogates in the outline's texts are
// compared as U+FFFD. The full check then runs against a small staging folder, and must answer one
// of its codes, "MIGRATION_MANIFEST_INVALID" for every text the reader refuses, and a summary of
// exactly the listed blobs when it passes.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/strict_json.h"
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

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Whether `token` is a JSON number.
bool is_number(std::string_view token) {
    std::size_t at = 0;
    auto digits = [&] {
        const std::size_t start = at;
        while (at < token.size() && is_digit(token[at]))
            ++at;
        return at - start;
    };
    if (at < token.size() && token[at] == '-') ++at;
    const std::size_t integer = at;
    const std::size_t count = digits();
    if (count == 0 || (token[integer] == '0' && count > 1)) return false;
    if (at < token.size() && token[at] == '.') {
        ++at;
        if (digits() == 0) return false;
    }
    if (at < token.size() && (token[at] == 'e' || token[at] == 'E')) {
        ++at;
        if (at < token.size() && (token[at] == '+' || token[at] == '-')) ++at;
        if (digits() == 0) return false;
    }
    return at == token.size();
}

std::optional<unsigned> hex4(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        const int digit = is_digit(c)                              ? c - '0'
                          : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10
                                                                   : -1;
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(digit);
    }
    return value;
}

// `text` with every lone surrogate escape written "\ufffd" and every number that has a fraction or an
// exponent, or more digits than 64 bits hold, written 0.5: the outline keeps none of those numbers,
// and the rewriting leaves every other byte, and so whether the text is JSON, as it was.
std::string as_the_dom_reader_takes_it(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (in_string) {
            if (c == '"') in_string = false;
            if (c != '\\' || i + 1 >= text.size()) {
                out += c;
                ++i;
                continue;
            }
            const std::optional<unsigned> unit = text[i + 1] == 'u' ? hex4(text, i + 2) : std::nullopt;
            if (!unit || *unit < 0xD800 || *unit > 0xDFFF) {
                out.append(text.substr(i, 2));
                i += 2;
                continue;
            }
            if (*unit <= 0xDBFF && text.substr(i + 6, 2) == "\\u") {
                const std::optional<unsigned> low = hex4(text, i + 8);
                if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                    out.append(text.substr(i, 12));
                    i += 12;
                    continue;
                }
            }
            out += "\\ufffd";
            i += 6;
            continue;
        }
        if (c == '"') in_string = true;
        if (c != '-' && !is_digit(c)) {
            out += c;
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() &&
               (is_digit(text[end]) || std::string_view("+-.eE").find(text[end]) != std::string_view::npos))
            ++end;
        const std::string_view token = text.substr(i, end - i);
        const std::size_t digits = token.size() - (token.front() == '-' ? 1 : 0);
        const bool beyond = token.find_first_of(".eE") != std::string_view::npos || digits > 20;
        out += is_number(token) && beyond ? std::string_view("0.5") : token;
        i = end;
    }
    return out;
}

// `text` with the three bytes of each lone surrogate replaced by those of U+FFFD.
std::string surrogates_replaced(std::string text) {
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) == 0xED && static_cast<unsigned char>(text[i + 1]) >= 0xA0)
            text.replace(i, 3, "\xEF\xBF\xBD");
    }
    return text;
}

void replace_surrogates(ManifestOutline& outline) {
    for (std::optional<std::string>* text : {&outline.owner_id, &outline.local_storage_owner}) {
        if (*text) **text = surrogates_replaced(**text);
    }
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
    Result<Json> whole = parse_strict_json(as_the_dom_reader_takes_it(text), RepeatedKeys::LastWins);
    if (streamed.has_value() != whole.has_value()) std::abort();
    if (streamed) {
        ManifestOutline compared = *streamed;
        replace_surrogates(compared);
        if (compared != outline_of(*whole)) std::abort();
    }

    Result<ManifestSummary> checked = validate_migration_manifest(g_staging, text, kOwner);
    if (!checked) {
        if (!is_check_code(checked.error())) std::abort();
        if (!streamed && checked.error() != "MIGRATION_MANIFEST_INVALID") std::abort();
        return 0;
    }
    if (!streamed || checked->blobs.size() != streamed->blobs.size()) std::abort();
    return 0;
}
