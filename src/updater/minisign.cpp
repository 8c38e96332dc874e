/*
 * Turns minisign key and signature texts into fixed-size structs and checks a message against them
 * with libsodium. The decode functions strip an outer Base64 layer and pass the text on to the
 * parse functions, which split it into lines and decode the Base64 inside those. The verification
 * then compares the key ids, checks the message's signature and last the global signature. The
 * first failure ends the work and comes back as an error text. The calls share nothing but the
 * one-time start of libsodium.
 */
#include "updater/minisign.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

namespace korvane::updater {
namespace {

// A .pub or .minisig file is a few hundred bytes; comments are free text but bounded here so a
// hostile manifest cannot make us decode megabytes.
constexpr std::size_t kMaxMinisignFileBytes = 8192;

// Ends at the colon, while the trusted prefix includes the space, because only the trusted
// comment's text is kept and verified.
constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

bool sodium_ready() {
    // sodium_init answers 1 when the library was already started, so only a negative value is a
    // failure. The static keeps the first answer, a failure included, for the life of the process.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// The views point into `text`, which must outlive them. Empty lines in the middle are kept, since
// the signature parser goes by position: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    // A final newline leaves no line of its own.
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

// Decodes standard Base64 (with padding); blanks and line breaks are skipped.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    if (!sodium_ready()) return std::nullopt;
    // Four characters hold three bytes; the extra 3 cover the remainder the division drops. For 56
    // characters this reserves 45 bytes, of which a 42-byte key uses 42.
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    // With no end pointer given, libsodium fails on characters left over after the Base64 instead
    // of stopping quietly before them.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), " \t\r\n", &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    bytes.resize(length);
    return bytes;
}

Result<std::string> decode_file_text(std::string_view base64_file, const char* what) {
    // This limit is on the encoded text: 16384 characters decode to at most 12288 bytes, and the
    // parse functions then hold the decoded text to 8192.
    if (base64_file.size() > kMaxMinisignFileBytes * 2)
        return Err(std::string("updater: the ") + what + " is too large");
    auto bytes = base64_decode(base64_file);
    if (!bytes) return Err(std::string("updater: the ") + what + " is not valid Base64");
    return std::string(bytes->begin(), bytes->end());
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
    if (text.size() > kMaxMinisignFileBytes) return Err("updater: the public key is too large");
    auto lines = lines_of(text);
    // The comment line is optional, but exactly one line must remain once it is gone.
    if (!lines.empty() && lines.front().starts_with(kUntrustedPrefix)) lines.erase(lines.begin());
    if (lines.size() != 1) return Err("updater: the public key is malformed");
    auto bytes = base64_decode(lines.front());
    // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, hence the offsets 2
    // and 10 below.
    if (!bytes || bytes->size() != 42) return Err("updater: the public key is malformed");
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd')
        return Err("updater: the public key's algorithm is not supported");
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), bytes->data() + 2, key.key_id.size());
    std::memcpy(key.key.data(), bytes->data() + 10, key.key.size());
    return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
    if (text.size() > kMaxMinisignFileBytes) return Err("updater: the signature is too large");
    auto lines = lines_of(text);
    // The line count is checked first, so the fixed indexes here and below stay in range.
    if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
        return Err("updater: the signature is malformed");
    auto bytes = base64_decode(lines[1]);
    // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
    if (!bytes || bytes->size() != 74) return Err("updater: the signature is malformed");
    MinisignSignature signature;
    if ((*bytes)[0] != 'E' || ((*bytes)[1] != 'D' && (*bytes)[1] != 'd'))
        return Err("updater: the signature's algorithm is not supported");
    signature.prehashed = (*bytes)[1] == 'D';
    std::memcpy(signature.key_id.data(), bytes->data() + 2, signature.key_id.size());
    std::memcpy(signature.signature.data(), bytes->data() + 10, signature.signature.size());
    signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    // This line is a bare 64-byte signature, without algorithm or key id in front.
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != 64) return Err("updater: the signature is malformed");
    std::memcpy(signature.global_signature.data(), global->data(), signature.global_signature.size());
    return signature;
}

Result<MinisignPublicKey> decode_minisign_public_key(std::string_view base64_file) {
    auto text = decode_file_text(base64_file, "public key");
    if (!text) return Err(text.error());
    return parse_minisign_public_key(*text);
}

Result<MinisignSignature> decode_minisign_signature(std::string_view base64_file) {
    auto text = decode_file_text(base64_file, "signature");
    if (!text) return Err(text.error());
    return parse_minisign_signature(*text);
}

Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                             std::span<const std::uint8_t> message) {
    if (!sodium_ready()) return Err("updater: the signature library cannot start");
    // A matching id only lets the check go on; the verification below decides.
    if (signature.key_id != key.key_id) return Err("updater: the package was signed with another key");
    bool good = false;
    if (signature.prehashed) {
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
        // The digest length is an input to BLAKE2b itself, so the full 64 bytes must be asked for;
        // a shorter digest would not be a prefix of this one.
        crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0);
        good = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(),
                                           key.key.data()) == 0;
    } else {
        good = crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(),
                                           key.key.data()) == 0;
    }
    if (!good) return Err("updater: the package's signature does not match");
    // The global signature covers the signature and the trusted comment, so the comment (which names
    // the file and its time) cannot be altered or moved to another signature.
    std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
    // The comment goes in without its prefix and must be byte for byte what was signed, so
    // trimming it during parsing would make this check fail.
    global_message.insert(global_message.end(), signature.trusted_comment.begin(),
                          signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), global_message.data(),
                                    global_message.size(), key.key.data()) != 0)
        return Err("updater: the signature's trusted comment does not match");
    return {};
}

Result<void> verify_minisign(std::string_view base64_public_key_file, std::string_view base64_signature_file,
                             std::span<const std::uint8_t> message) {
    auto key = decode_minisign_public_key(base64_public_key_file);
    if (!key) return Err(key.error());
    auto signature = decode_minisign_signature(base64_signature_file);
    if (!signature) return Err(signature.error());
    return verify_minisign(*key, *signature, message);
}

}  // namespace korvane::updater
