// Fuzzes the reading of a page message's byte payload (the Base64 text of a "kind": "bytes" message on
// the GTK path): any text is read or refused without a crash, and what is read is exactly what the
// page's btoa would have written for those bytes, so no two texts stand for the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "framework/page_bytes.h"

namespace {

std::string btoa(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) |
                                    (i + 1 < bytes.size() ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                                    (i + 2 < bytes.size() ? std::uint32_t{bytes[i + 2]} : 0);
        text += kAlphabet[(group >> 18) & 63];
        text += kAlphabet[(group >> 12) & 63];
        text += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
        text += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto bytes = korvane::fw::decode_page_bytes(text);
    if (bytes && btoa(*bytes) != text) std::abort();
    // And every byte string's own text reads back to it.
    const std::vector<std::uint8_t> raw(data, data + size);
    const auto again = korvane::fw::decode_page_bytes(btoa(raw));
    if (!again || *again != raw) std::abort();
    return 0;
}
