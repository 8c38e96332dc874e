/*
 * Decodes padded Base64 in one pass through a lookup table built at compile time, gathering four
 * symbols into 24 bits and giving none at the first violation; empty text gives an empty vector.
 */
#include "framework/page_bytes.h"

#include <array>

namespace korvane::fw {

namespace {

constexpr std::uint8_t kNotBase64 = 0xFF;

constexpr std::array<std::uint8_t, 256> make_values() {
    std::array<std::uint8_t, 256> values{};
    // Zero is the value of "A", so unlisted characters need a marker outside 0 to 63.
    values.fill(kNotBase64);
    constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < kAlphabet.size(); ++i)
        values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    return values;
}

constexpr std::array<std::uint8_t, 256> kValues = make_values();

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_page_bytes(std::string_view base64) {
    if (base64.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!base64.empty() && base64.back() == '=') ++padding;
    if (base64.size() >= 2 && base64[base64.size() - 2] == '=') ++padding;
    if (padding == 1 && base64.back() != '=') return std::nullopt;  // "x=" then a symbol

    std::vector<std::uint8_t> bytes;
    bytes.reserve(base64.size() / 4 * 3);
    // Only the counted padding is left out, so a "=" anywhere earlier meets the table and is
    // refused.
    const std::size_t symbols = base64.size() - padding;
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < symbols; ++i) {
        const std::uint8_t value = kValues[static_cast<unsigned char>(base64[i])];
        if (value == kNotBase64) return std::nullopt;
        group = (group << 6) | value;
        if (i % 4 == 3) {
            bytes.push_back(static_cast<std::uint8_t>(group >> 16));
            bytes.push_back(static_cast<std::uint8_t>(group >> 8));
            bytes.push_back(static_cast<std::uint8_t>(group));
            group = 0;
        }
    }
    // The last group's symbols before its padding: two carry one byte, three carry two.
    if (padding == 2) {
        // Two symbols hold 12 bits, the low four spare: "QQ==" gives 0x410, hence byte 0x41, while
        // "QR==" gives 0x411 and is refused.
        if ((group & 0x0F) != 0) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(group >> 4));
    } else if (padding == 1) {
        // Three symbols hold 18 bits, two spare: "QUI=" gives 0x10508, hence 0x41 and 0x42.
        if ((group & 0x03) != 0) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(group >> 10));
        bytes.push_back(static_cast<std::uint8_t>(group >> 2));
    }
    return bytes;
}

}  // namespace korvane::fw
