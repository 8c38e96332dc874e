/*
 * SHA-256 is computed through OpenSSL's EVP interface, either piece by piece with a Sha256 object
 * or in one call with the sha256 functions. A Sha256 object owns one digest context that is ready
 * for input from construction on, and finishing a digest makes it ready again. Text overloads view
 * their characters as bytes and share the byte versions, and the hexadecimal forms all go through
 * to_hex.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace korvane {

namespace {

// Failures here mean libcrypto itself is broken (no memory, no SHA-256); no caller can do better
// than give up the operation, so they surface as exceptions.
void check(int ok, const char* what) {
    if (ok != 1) throw std::runtime_error(std::string("sha256: ") + what + " failed");
}

}  // namespace

// Keeps the OpenSSL types inside this source file; it owns the raw context and frees it on
// destruction.
struct Sha256::Context {
    Context() : ctx(EVP_MD_CTX_new()) {
        if (!ctx) throw std::bad_alloc();
        reset();
    }
    ~Context() { EVP_MD_CTX_free(ctx); }
    void reset() { check(EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr), "init"); }
    EVP_MD_CTX* ctx;
};

Sha256::Sha256() : m_context(std::make_unique<Context>()) {}
Sha256::~Sha256() = default;
// Moving hands over the context pointer, so a moved-from object must be assigned to again before
// update or finish.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty()) check(EVP_DigestUpdate(m_context->ctx, bytes.data(), bytes.size()), "update");
}

void Sha256::update(std::string_view bytes) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    check(EVP_DigestFinal_ex(m_context->ctx, digest.data(), &length), "final");
    // A finalised EVP context takes no more data until it is initialised again, so this lets the
    // same object hash a new message.
    m_context->reset();
    return digest;
}

std::string Sha256::finish_hex() {
    return to_hex(finish());
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
    Sha256Digest digest{};
    unsigned int length = 0;
    check(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr), "digest");
    return digest;
}

Sha256Digest sha256(std::string_view bytes) {
    return sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    return to_hex(sha256(bytes));
}
std::string sha256_hex(std::string_view bytes) {
    return to_hex(sha256(bytes));
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // High half first: byte 0x3a becomes "3" then "a".
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0xf];
    }
    return text;
}

}  // namespace korvane
