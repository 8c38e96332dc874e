/*
 * Turns a key into a file's bytes: a perfect-hash lookup finds the entry, and a streaming Brotli
 * decoder expands it under a size limit. The provider holds only a pointer to the table, so the
 * table must outlive it. Iteration hands out the compressed bytes as they lie in the table, while
 * a lookup by key returns a fresh buffer.
 */
#include "assets/asset_provider.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace korvane::assets {

namespace {

constexpr std::size_t kStepBytes = 4096;

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> compressed,
                                                           std::size_t limit) {
    // The deleter frees the decoder on each of the early returns below.
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder) return std::nullopt;
    std::vector<std::uint8_t> out;
    // Only a first guess, since the decompressed size is not known; the vector grows as needed.
    out.reserve(std::min(compressed.size(), limit));

    // The stream is fed and drained through fixed 4 KiB windows, so a file never needs a second
    // full-size buffer besides the answer.
    std::size_t consumed = 0;
    std::uint8_t window[kStepBytes];
    for (;;) {
        // A stream of 10000 bytes is fed as 4096, 4096 and 1808. An empty one gives a chunk of 0,
        // the decoder asks for more input, and the end check below answers nothing.
        const std::size_t chunk = std::min(kStepBytes, compressed.size() - consumed);
        std::size_t available_in = chunk;
        const std::uint8_t* next_in = compressed.data() + consumed;
        BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
        // One input chunk can expand to many windows, so the window is emptied until the decoder
        // stops asking for room.
        while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
            std::size_t available_out = sizeof window;
            std::uint8_t* next_out = window;
            result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out,
                                                   &next_out, nullptr);
            const std::size_t produced = sizeof window - available_out;
            // `out` never exceeds `limit`, so the subtraction cannot wrap. With a limit of 10000,
            // two full windows leave 1808, and a third full one is refused before it is copied.
            if (produced > limit - out.size()) return std::nullopt;
            out.insert(out.end(), window, window + produced);
        }
        // `available_in` now holds what the decoder left unread, which is how bytes after the end
        // of the stream show up below.
        consumed += chunk - available_in;
        if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
        if (result == BROTLI_DECODER_RESULT_SUCCESS) {
            // Bytes after the end of the stream mean the entry is not what the generator wrote.
            if (consumed != compressed.size()) return std::nullopt;
            return out;
        }
        // NEEDS_MORE_INPUT: a stream cut short ends here.
        if (consumed == compressed.size()) return std::nullopt;
    }
}

std::optional<std::vector<std::uint8_t>> AssetProvider::get(std::string_view key) const {
    const AssetEntry* entry = find_entry(m_table->assets, key);
    if (entry == nullptr) return std::nullopt;
    // The default limit kMaxAssetBytes applies. A damaged entry gives the same empty answer as an
    // unknown key.
    return brotli_decompress({entry->data, static_cast<std::size_t>(entry->data_length)});
}

void AssetProvider::iterate(
    const std::function<void(std::string_view key, std::span<const std::uint8_t> compressed)>& visit) const {
    for (const AssetEntry& entry : m_table->assets.entries)
        visit(entry.key_text(), {entry.data, static_cast<std::size_t>(entry.data_length)});
}

std::vector<HashSource> AssetProvider::script_and_style_hashes(std::string_view html_key) const {
    std::vector<HashSource> hashes(m_table->script_hashes.begin(), m_table->script_hashes.end());
    // A page without an entry of its own gets just the global hashes. The copied HashSource values
    // still view text owned by the table.
    if (const PageHashesEntry* page = find_entry(m_table->page_hashes, html_key)) {
        hashes.insert(hashes.end(), page->hashes, page->hashes + page->hash_count);
    }
    return hashes;
}

}  // namespace korvane::assets
