// Fuzzes what the update endpoint and the manifest it serves control: the manifest's parsing (any
// bytes parse or fail with a bounded text; a parsed manifest's version round-trips through its
// canonical text and compares equal to itself), the semantic-version parser, and the minisign
// signature and key parsers (the first input byte picks the target). A parsed signature is then
// verified against a fixed message, which must fail or pass without crashing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "updater/minisign.h"
#include "updater/update_manifest.h"

namespace {

using namespace korvane::updater;

void require(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
        case 0: {
            auto manifest = parse_update_manifest(text);
            if (!manifest) {
                require(manifest.error().size() < 4096);
                break;
            }
            auto again = parse_update_version(manifest->version.to_string());
            require(again && compare_semver(*again, manifest->version) == 0);
            auto record = update_record(*manifest, korvane::SemVer{});
            require(record.contains("rawJson"));
            break;
        }
        case 1: {
            auto version = parse_update_version(text);
            if (version) {
                require(compare_semver(*version, *version) == 0);
                auto again = parse_update_version(version->to_string());
                require(again && again->to_string() == version->to_string());
            }
            break;
        }
        case 2: {
            auto signature = parse_minisign_signature(text);
            if (signature) {
                MinisignPublicKey key;
                key.key_id = signature->key_id;
                const std::uint8_t message[] = {'k', 'o', 'r', 'v', 'a', 'n', 'e'};
                (void)verify_minisign(key, *signature, message);
            }
            break;
        }
        default:
            (void)parse_minisign_public_key(text);
            (void)decode_minisign_signature(text);
            break;
    }
    return 0;
}
