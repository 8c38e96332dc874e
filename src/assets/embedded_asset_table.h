// The table of the embedded front end's files as the build's generator lays it out
// (tools/asset-table): a perfect-hash map from a file's key ("/index.html") to its Brotli-compressed
// bytes, the script hashes of every ".js" file, and a per-page hash map (empty in this program).
//
// The table lives in the program image as constant data: the key and data bytes in one assembler
// blob, this descriptor in generated C++ pointing into it. Values never change; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace korvane::assets {

// One displacement pair of a perfect-hash map.
struct Displacement {
    std::uint32_t first = 0;
    std::uint32_t second = 0;
};

// One file: its key and its compressed bytes (one complete Brotli stream).
struct AssetEntry {
    const unsigned char* key = nullptr;
    std::uint64_t key_length = 0;
    const unsigned char* data = nullptr;
    std::uint64_t data_length = 0;

    std::string_view key_text() const {
        return {reinterpret_cast<const char*>(key), static_cast<std::size_t>(key_length)};
    }
};

enum class HashKind : std::uint8_t { Script = 0, Style = 1 };

// A content-security-policy hash source, "'sha256-<Base64>'".
struct HashSource {
    HashKind kind = HashKind::Script;
    std::string_view text;
};

// One page of the per-page map: an HTML file's key and the further hashes of that page.
struct PageHashesEntry {
    const unsigned char* key = nullptr;
    std::uint64_t key_length = 0;
    const HashSource* hashes = nullptr;
    std::uint64_t hash_count = 0;

    std::string_view key_text() const {
        return {reinterpret_cast<const char*>(key), static_cast<std::size_t>(key_length)};
    }
};

template <typename Entry>
struct PerfectHashMap {
    std::uint64_t seed = 0;
    std::span<const Displacement> displacements;
    std::span<const Entry> entries;
};

using AssetMap = PerfectHashMap<AssetEntry>;
using PageHashesMap = PerfectHashMap<PageHashesEntry>;

struct EmbeddedAssetTable {
    AssetMap assets;
    std::span<const HashSource> script_hashes;
    PageHashesMap page_hashes;
};

// The slot of `key` in a map with `displacement_count` pairs and `entry_count` entries and the given
// seed, or nothing when the map has no displacements or no entries. The generator places each key at
// this slot; a lookup compares the key stored there.
std::optional<std::size_t> perfect_hash_slot(std::uint64_t seed, std::span<const Displacement> displacements,
                                             std::size_t entry_count, std::string_view key);

template <typename Entry>
const Entry* find_entry(const PerfectHashMap<Entry>& map, std::string_view key) {
    const std::optional<std::size_t> slot =
        perfect_hash_slot(map.seed, map.displacements, map.entries.size(), key);
    if (!slot) return nullptr;
    const Entry& entry = map.entries[*slot];
    return entry.key_text() == key ? &entry : nullptr;
}

// The table of a folder with no files: every lookup misses.
const EmbeddedAssetTable& empty_asset_table();

}  // namespace korvane::assets
