// Fuzzes the local origin's path resolution: any request path gives a key that starts with "/" and
// has no empty segment, is well-formed UTF-8 and has a content type; any URL of the local origin is
// answered (the page shell is always the last candidate); and any bytes given as a compressed file
// decompress or fail within the size limit, never crash.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "assets/asset_provider.h"
#include "assets/local_origin.h"
#include "base/url.h"
#include "base/utf8.h"

namespace {

using namespace korvane;

void require(bool condition) {
    if (!condition) __builtin_trap();
}

bool well_formed_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_sequence_length(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

// A table of one file: the page shell, whose stream is the empty Brotli stream (0x06). With one slot
// every key hashes to it, so each lookup ends in the key comparison.
const unsigned char kShellKey[] = {'/', 'i', 'n', 'd', 'e', 'x', '.', 'h', 't', 'm', 'l'};
const unsigned char kEmptyStream[] = {0x06};
const assets::Displacement kDisplacements[] = {{0, 0}};
const assets::AssetEntry kEntries[] = {{kShellKey, sizeof kShellKey, kEmptyStream, sizeof kEmptyStream}};
const assets::EmbeddedAssetTable kTable{{42, kDisplacements, kEntries}, {}, {42, {}, {}}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const std::string key = assets::asset_key_for_path(input);
    require(!key.empty() && key.front() == '/');
    require(key.find("//") == std::string::npos);
    require(well_formed_utf8(key));
    for (const std::string& candidate : assets::candidate_keys(input)) {
        require(candidate.front() == '/');
        require(!assets::content_type_for_key(candidate).empty());
    }

    static const assets::AssetProvider provider(kTable);
    if (Result<Url> url = Url::parse("korvane://localhost/" + std::string(input))) {
        fw::SchemeRequest request;
        request.url = std::move(*url);
        require(assets::serve_local_origin(provider, request).status == 200);
        request.method = "PUT";
        require(assets::serve_local_origin(provider, request).status == 405);
    }

    if (auto bytes = assets::brotli_decompress({data, size}, 1 << 20)) require(bytes->size() <= (1u << 20));
    return 0;
}
