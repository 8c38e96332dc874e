// The asset provider: the framework's only way into the embedded front end. It looks keys up in the
// table and decompresses a file anew for every request into a buffer the caller owns; nothing is
// cached and nothing is read from disk.
//
// Any thread: the table is constant and each call works on its own buffers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "assets/embedded_asset_table.h"

namespace korvane::assets {

// A file larger than this after decompression is treated as corrupt: the table is ours, but a
// damaged stream must not make the program allocate without bound.
inline constexpr std::size_t kMaxAssetBytes = 256u * 1024 * 1024;

class AssetProvider {
public:
    explicit AssetProvider(const EmbeddedAssetTable& table) : m_table(&table) {}

    // Nothing to prepare: the table is already in the program image.
    void setup() {}

    // The file's bytes, or nothing for a key not in the table or a stream that fails to decompress.
    std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;

    // Every entry's key and compressed bytes, in table order.
    void iterate(const std::function<void(std::string_view key, std::span<const std::uint8_t> compressed)>&
                     visit) const;

    // The global script hashes followed by the hashes the per-page map holds for `html_key`.
    std::vector<HashSource> script_and_style_hashes(std::string_view html_key) const;

private:
    const EmbeddedAssetTable* m_table;
};

// Decompresses one complete Brotli stream, or nothing when it is damaged, cut short, followed by
// stray bytes or larger than `limit`.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> compressed,
                                                           std::size_t limit = kMaxAssetBytes);

}  // namespace korvane::assets
