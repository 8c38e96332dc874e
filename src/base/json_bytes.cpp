#include "base/json_bytes.h"

#include <algorithm>
#include <cstring>

#include "base/ascii.h"
#include "base/json_scanner.h"

namespace korvane {

namespace {

ByteArrayError syntax_error(const JsonScanner& scanner) {
    return {ByteArrayFault::Syntax, 0, json_syntax_reason(scanner.offset())};
}

// An element fault only counts once the whole text is known to be valid JSON.
Unexpected<ByteArrayError> element_fault(std::string_view text, ByteArrayError fault) {
    JsonScanner whole(text);
    if (!whole.validate()) return Err(syntax_error(whole));
    return Err(std::move(fault));
}

// The decimal text of every byte followed by a comma, padded to four characters so that each can be
// copied with one fixed-size copy.
struct ByteTexts {
    char text[256][4];
    std::uint8_t length[256];
    constexpr ByteTexts() : text{}, length{} {
        for (int b = 0; b < 256; ++b) {
            int n = 0;
            if (b >= 100) text[b][n++] = static_cast<char>('0' + b / 100);
            if (b >= 10) text[b][n++] = static_cast<char>('0' + b / 10 % 10);
            text[b][n++] = static_cast<char>('0' + b % 10);
            text[b][n] = ',';
            length[b] = static_cast<std::uint8_t>(n + 1);
        }
    }
};

constexpr ByteTexts g_byte_texts;

}  // namespace

Expected<std::vector<std::uint8_t>, ByteArrayError> decode_byte_array(std::string_view text) {
    JsonScanner scanner(text);
    scanner.skip_ws();
    if (scanner.peek() != '[') {
        std::string found;
        if (!scanner.describe_value(found)) return Err(syntax_error(scanner));
        scanner.skip_ws();
        if (!scanner.at_end()) return Err(syntax_error(scanner));
        return Err(
            ByteArrayError{ByteArrayFault::NotArray, 0, "invalid type: " + found + ", expected a sequence"});
    }

    // Every element after the first follows a comma, and every element with its comma takes at least
    // two characters, so this bounds the count without a first pass over the numbers.
    const std::size_t commas = static_cast<std::size_t>(std::count(text.begin(), text.end(), ','));
    const std::size_t capacity = std::min(commas + 1, text.size() / 2 + 1);
    std::vector<std::uint8_t> bytes(capacity);
    std::uint8_t* out = bytes.data();
    std::size_t count = 0;

    const char* p = scanner.m_p + 1;
    const char* const end = scanner.m_end;
    while (p != end && is_json_space(*p))
        ++p;
    if (p != end && *p == ']') {
        ++p;
    } else {
        for (;;) {
            if (count == capacity) {
                scanner.m_p = p;
                return Err(syntax_error(scanner));
            }
            // The common element: one to three digits without a leading zero, then no other part of a
            // number. Everything else takes the exact path below.
            bool fast = false;
            if (p != end && is_ascii_digit(*p)) {
                unsigned value = static_cast<unsigned>(*p - '0');
                const char* q = p + 1;
                if (value != 0 && q != end && is_ascii_digit(*q)) {
                    value = value * 10 + static_cast<unsigned>(*q++ - '0');
                    if (q != end && is_ascii_digit(*q))
                        value = value * 10 + static_cast<unsigned>(*q++ - '0');
                }
                if (value <= 255 && (q == end || !continues_json_number(*q))) {
                    out[count++] = static_cast<std::uint8_t>(value);
                    p = q;
                    fast = true;
                }
            }
            if (!fast) {
                scanner.m_p = p;
                const std::size_t index = count;
                char c = scanner.peek();
                if (c == '-' || is_ascii_digit(c)) {
                    Number number;
                    if (!scanner.scan_number(&number)) return Err(syntax_error(scanner));
                    if (number.kind == NumberKind::Unsigned && number.magnitude <= 255) {
                        out[count++] = static_cast<std::uint8_t>(number.magnitude);
                    } else {
                        const bool is_float = number.kind == NumberKind::Float;
                        return element_fault(
                            text,
                            {is_float ? ByteArrayFault::ElementFloat : ByteArrayFault::ElementOutOfRange,
                             index,
                             (is_float ? "invalid type: " : "invalid value: ") +
                                 JsonScanner::describe_number(number) + ", expected u8"});
                    }
                } else {
                    std::string found;
                    if (!scanner.describe_value(found)) return Err(syntax_error(scanner));
                    return element_fault(text, {ByteArrayFault::ElementWrongType, index,
                                                "invalid type: " + found + ", expected u8"});
                }
                p = scanner.m_p;
            }
            // Separator.
            if (p != end && *p == ',') {
                ++p;
                while (p != end && is_json_space(*p))
                    ++p;
                continue;
            }
            while (p != end && is_json_space(*p))
                ++p;
            if (p != end && *p == ',') {
                ++p;
                while (p != end && is_json_space(*p))
                    ++p;
                continue;
            }
            if (p != end && *p == ']') {
                ++p;
                break;
            }
            scanner.m_p = p;
            return Err(syntax_error(scanner));
        }
    }
    scanner.m_p = p;
    scanner.skip_ws();
    if (!scanner.at_end()) return Err(syntax_error(scanner));
    bytes.resize(count);
    return bytes;
}

const char* append_plain_bytes(const char* start, const char* end, std::vector<std::uint8_t>& out) {
    const std::size_t before = out.size();
    const char* p = start + 1;
    const auto skip_ws = [&p, end] {
        while (p != end && is_json_space(*p))
            ++p;
    };
    skip_ws();
    if (p != end && *p == ']') return p + 1;
    for (;;) {
        unsigned value = 0;
        if (end - p >= 4) {
            // With three characters after the first digit in reach, each length is told apart by
            // which of them are digits; whatever follows the digits must be a separator below.
            const unsigned d0 = static_cast<unsigned char>(p[0]) - unsigned{'0'};
            const unsigned d1 = static_cast<unsigned char>(p[1]) - unsigned{'0'};
            const unsigned d2 = static_cast<unsigned char>(p[2]) - unsigned{'0'};
            if (d0 > 9) break;
            if (d1 > 9) {
                value = d0;
                p += 1;
            } else if (d0 == 0) {
                break;
            } else if (d2 > 9) {
                value = d0 * 10 + d1;
                p += 2;
            } else {
                value = d0 * 100 + d1 * 10 + d2;
                if (value > 255 || is_ascii_digit(p[3])) break;
                p += 3;
            }
        } else {
            if (p == end || !is_ascii_digit(*p)) break;
            const char* digits = p;
            value = static_cast<unsigned>(*p++ - '0');
            while (value != 0 && p != end && is_ascii_digit(*p) && p - digits < 3)
                value = value * 10 + static_cast<unsigned>(*p++ - '0');
            if (value > 255 || (p != end && is_ascii_digit(*p))) break;
        }
        out.push_back(static_cast<std::uint8_t>(value));
        if (p != end && *p == ',') {
            ++p;
            skip_ws();
            continue;
        }
        skip_ws();
        if (p != end && *p == ',') {
            ++p;
            skip_ws();
            continue;
        }
        if (p != end && *p == ']') return p + 1;
        break;
    }
    out.resize(before);
    return nullptr;
}

void append_byte_array(std::string& out, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        out += "[]";
        return;
    }
    // Sized exactly first (the texts with their commas, plus the opening bracket; the closing bracket
    // replaces the last comma), so a 64 MiB answer never holds more than its own text. The text is
    // built in a small block that stays in the cache and appended block by block, so the string's
    // memory is written once instead of being zero-filled first. Each copy writes four characters
    // and advances by the text's true length; the block's four spare characters absorb the overrun.
    std::size_t length = 1;
    for (std::uint8_t byte : bytes)
        length += g_byte_texts.length[byte];
    out.reserve(out.size() + length);
    constexpr std::size_t kBlock = 16 * 1024;
    char block[kBlock + 4];
    char* p = block;
    *p++ = '[';
    for (std::uint8_t byte : bytes) {
        std::memcpy(p, g_byte_texts.text[byte], 4);
        p += g_byte_texts.length[byte];
        if (p >= block + kBlock) {
            out.append(block, static_cast<std::size_t>(p - block));
            p = block;
        }
    }
    // Over the last comma, wherever it landed.
    if (p == block) {
        out.back() = ']';
    } else {
        p[-1] = ']';
        out.append(block, static_cast<std::size_t>(p - block));
    }
}

std::string encode_byte_array(std::span<const std::uint8_t> bytes) {
    std::string out;
    append_byte_array(out, bytes);
    return out;
}

}  // namespace korvane
