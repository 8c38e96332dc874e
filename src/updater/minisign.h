// Verification of minisign signatures (Ed25519) against a configured public key: the prehashed form
// "ED" (the message's BLAKE2b-512 is signed) and the legacy form "Ed" (the message itself is signed).
// The key id, the trusted comment (through the global signature) and the signature itself are all
// checked. Pure functions over bounded inputs; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace korvane::updater {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    bool prehashed = false;  // "ED"; false for the legacy "Ed"
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// The text of a .pub file (an untrusted comment line, then the key's Base64 line), or only its key
// line.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
// The text of a .minisig file: untrusted comment, signature, trusted comment, global signature.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Both as the configuration and the update manifest carry them: the Base64 of the whole file.
Result<MinisignPublicKey> decode_minisign_public_key(std::string_view base64_file);
Result<MinisignSignature> decode_minisign_signature(std::string_view base64_file);

// Checks `message` against the signature with the key: ok, or the reason it is refused.
Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                             std::span<const std::uint8_t> message);

// The same from the Base64 texts of the configuration and the manifest.
Result<void> verify_minisign(std::string_view base64_public_key_file, std::string_view base64_signature_file,
                             std::span<const std::uint8_t> message);

}  // namespace korvane::updater
