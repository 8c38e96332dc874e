#include "assets/embedded_asset_table.h"

#include "base/siphash.h"

namespace korvane::assets {

std::optional<std::size_t> perfect_hash_slot(std::uint64_t seed, std::span<const Displacement> displacements,
                                             std::size_t entry_count, std::string_view key) {
    if (displacements.empty() || entry_count == 0) return std::nullopt;
    // SipHash-1-3 keyed with (0, seed): the generator and this lookup must agree bit for bit. `low` is
    // the first output word (base/siphash.h).
    const SipHash128 hash = siphash128(0, seed, key, kSipHash13);
    const std::uint64_t g = hash.low >> 32;
    const std::uint32_t f1 = static_cast<std::uint32_t>(hash.low);
    const std::uint32_t f2 = static_cast<std::uint32_t>(hash.high);
    const Displacement& d = displacements[g % displacements.size()];
    // Wrapping 32-bit arithmetic, as the generator computes it.
    const std::uint32_t index = d.second + f1 * d.first + f2;
    return static_cast<std::size_t>(index % entry_count);
}

const EmbeddedAssetTable& empty_asset_table() {
    static const EmbeddedAssetTable table{};
    return table;
}

}  // namespace korvane::assets
