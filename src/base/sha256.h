// SHA-256 digests (OpenSSL libcrypto). Digest texts are 64 lowercase hexadecimal characters, the form
// in which pages, manifests and fingerprints carry them. Any thread; a Sha256 object belongs to one
// thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace korvane {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

// Lowercase hexadecimal text of any bytes, two characters per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Incremental hashing, for files that are hashed as they grow (migration chunks are appended piece by
// piece and checked as a whole).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);
    // Ends this hash; the object then starts over as a fresh hash.
    Sha256Digest finish();
    std::string finish_hex();

private:
    struct Context;
    std::unique_ptr<Context> m_context;
};

}  // namespace korvane
