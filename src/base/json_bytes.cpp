#include "base/json_bytes.h"

#include <locale.h>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/ascii.h"
#include "base/json_text.h"
#include "base/utf8.h"

namespace korvane {

namespace {

inline bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
inline bool continues_number(char c) {
    return is_ascii_digit(c) || c == '.' || c == 'e' || c == 'E';
}

enum class NumberKind { Unsigned, Negative, Float };

struct Number {
    NumberKind kind = NumberKind::Unsigned;
    std::uint64_t magnitude = 0;  // Unsigned and Negative
    double real = 0;              // Float
};

// Decimal text to double, independent of the process locale.
double parse_double(const char* begin, const char* end) {
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    std::string text(begin, end);
    return strtod_l(text.c_str(), nullptr, c_locale);
}

// A cursor over JSON text. Each scan_ function consumes one token or value and answers false, with
// the cursor somewhere inside it, when the text is not valid there.
class Scanner {
public:
    explicit Scanner(std::string_view text)
        : m_begin(text.data()), m_p(text.data()), m_end(text.data() + text.size()) {}

    const char* m_begin;
    const char* m_p;
    const char* m_end;

    bool at_end() const { return m_p == m_end; }
    // NUL stands for the end: it is never valid where a token may start.
    char peek() const { return m_p != m_end ? *m_p : '\0'; }
    std::size_t offset() const { return static_cast<std::size_t>(m_p - m_begin); }
    void skip_ws() {
        while (m_p != m_end && is_ws(*m_p))
            ++m_p;
    }

    bool scan_literal(std::string_view word) {
        if (static_cast<std::size_t>(m_end - m_p) < word.size() ||
            std::memcmp(m_p, word.data(), word.size()) != 0)
            return false;
        m_p += word.size();
        return true;
    }

    // Numbers are classified as the argument readers do: an integer that fits 64 bits is an integer
    // (negative ones down to -2^63), except "-0", which is the float -0.0; anything else is a double.
    bool scan_number(Number* out) {
        const char* start = m_p;
        bool negative = false;
        if (peek() == '-') {
            negative = true;
            ++m_p;
        }
        if (!is_ascii_digit(peek())) return false;
        const char* digits = m_p;
        if (*m_p == '0') {
            ++m_p;
        } else {
            while (is_ascii_digit(peek()))
                ++m_p;
        }
        const char* digits_end = m_p;
        bool fraction_or_exponent = false;
        if (peek() == '.') {
            ++m_p;
            if (!is_ascii_digit(peek())) return false;
            while (is_ascii_digit(peek()))
                ++m_p;
            fraction_or_exponent = true;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++m_p;
            if (peek() == '+' || peek() == '-') ++m_p;
            if (!is_ascii_digit(peek())) return false;
            while (is_ascii_digit(peek()))
                ++m_p;
            fraction_or_exponent = true;
        }
        if (!fraction_or_exponent) {
            std::uint64_t magnitude = 0;
            bool overflow = false;
            for (const char* d = digits; d != digits_end; ++d) {
                unsigned digit = static_cast<unsigned>(*d - '0');
                if (magnitude > (UINT64_MAX - digit) / 10) {
                    overflow = true;
                    break;
                }
                magnitude = magnitude * 10 + digit;
            }
            if (!overflow) {
                if (!out) return true;
                if (!negative) {
                    *out = {NumberKind::Unsigned, magnitude, 0};
                } else if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
                    *out = {NumberKind::Negative, magnitude, 0};
                } else {
                    *out = {NumberKind::Float, 0, -static_cast<double>(magnitude)};
                }
                return true;
            }
        }
        // A number too large for a double is refused rather than read as infinity.
        double real = parse_double(start, m_p);
        if (std::isinf(real)) return false;
        if (out) *out = {NumberKind::Float, 0, real};
        return true;
    }

    bool scan_hex4(std::uint32_t& value) {
        if (m_end - m_p < 4) return false;
        value = 0;
        for (int i = 0; i < 4; ++i) {
            char c = *m_p++;
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                value |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                value |= static_cast<std::uint32_t>(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }

    // At the opening quote. With `out`, appends the unescaped text.
    bool scan_string(std::string* out) {
        ++m_p;
        for (;;) {
            if (m_p == m_end) return false;
            unsigned char c = static_cast<unsigned char>(*m_p);
            if (c == '"') {
                ++m_p;
                return true;
            }
            if (c == '\\') {
                ++m_p;
                if (m_p == m_end) return false;
                char escape = *m_p++;
                char plain;
                switch (escape) {
                    case '"':
                        plain = '"';
                        break;
                    case '\\':
                        plain = '\\';
                        break;
                    case '/':
                        plain = '/';
                        break;
                    case 'b':
                        plain = '\b';
                        break;
                    case 'f':
                        plain = '\f';
                        break;
                    case 'n':
                        plain = '\n';
                        break;
                    case 'r':
                        plain = '\r';
                        break;
                    case 't':
                        plain = '\t';
                        break;
                    case 'u': {
                        std::uint32_t cp;
                        if (!scan_hex4(cp)) return false;
                        if (cp >= 0xdc00 && cp <= 0xdfff) return false;
                        if (cp >= 0xd800 && cp <= 0xdbff) {
                            std::uint32_t low;
                            if (!scan_literal("\\u") || !scan_hex4(low) || low < 0xdc00 || low > 0xdfff)
                                return false;
                            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                        }
                        if (out) append_utf8(*out, cp);
                        continue;
                    }
                    default:
                        return false;
                }
                if (out) out->push_back(plain);
                continue;
            }
            if (c < 0x20) return false;
            if (c < 0x80) {
                if (out) out->push_back(static_cast<char>(c));
                ++m_p;
                continue;
            }
            std::size_t length =
                utf8_sequence_length(std::string_view(m_p, static_cast<std::size_t>(m_end - m_p)), 0);
            if (length == 0) return false;
            if (out) out->append(m_p, length);
            m_p += length;
        }
    }

    // Any value, without keeping anything but, in `depth`, how many arrays and objects it opens
    // inside one another (0 for a scalar, 1 for "[]" or "[1]"). Iterative, so deep nesting cannot
    // exhaust the stack.
    bool skip_value(std::size_t* depth = nullptr) {
        std::string open;  // '[' or '{' per level
        std::size_t deepest = 0;
        for (;;) {
            // A value is expected here.
            skip_ws();
            switch (peek()) {
                case '{':
                    ++m_p;
                    deepest = std::max(deepest, open.size() + 1);
                    skip_ws();
                    if (peek() == '}') {
                        ++m_p;
                        break;
                    }
                    open.push_back('{');
                    if (!scan_key()) return false;
                    continue;
                case '[':
                    ++m_p;
                    deepest = std::max(deepest, open.size() + 1);
                    skip_ws();
                    if (peek() == ']') {
                        ++m_p;
                        break;
                    }
                    open.push_back('[');
                    continue;
                case '"':
                    if (!scan_string(nullptr)) return false;
                    break;
                case 't':
                    if (!scan_literal("true")) return false;
                    break;
                case 'f':
                    if (!scan_literal("false")) return false;
                    break;
                case 'n':
                    if (!scan_literal("null")) return false;
                    break;
                default:
                    if (!open.empty() && open.back() == '[' && is_ascii_digit(peek())) {
                        if (!skip_plain_integers()) return false;
                        break;
                    }
                    if (!scan_number(nullptr)) return false;
                    break;
            }
            // A value ended: close containers until one wants another element.
            for (;;) {
                if (open.empty()) {
                    if (depth) *depth = deepest;
                    return true;
                }
                skip_ws();
                char c = peek();
                if (c == ',') {
                    ++m_p;
                    if (open.back() == '{' && !(skip_ws(), scan_key())) return false;
                    break;
                }
                if ((c == ']' && open.back() == '[') || (c == '}' && open.back() == '{')) {
                    ++m_p;
                    open.pop_back();
                    continue;
                }
                return false;
            }
        }
    }

    // Byte arrays are runs of short unsigned integers joined by bare commas; they are skipped here
    // without the general loop. Stops before the first separator that is not such a comma; any other
    // kind of number goes through scan_number.
    bool skip_plain_integers() {
        for (;;) {
            const char* start = m_p;
            if (*m_p == '0') {
                ++m_p;
            } else {
                while (m_p != m_end && is_ascii_digit(*m_p))
                    ++m_p;
            }
            if ((m_p != m_end && continues_number(*m_p)) || m_p - start > 19) {
                m_p = start;
                return scan_number(nullptr);
            }
            if (m_end - m_p >= 2 && m_p[0] == ',' && is_ascii_digit(m_p[1])) {
                ++m_p;
                continue;
            }
            return true;
        }
    }

    // A member's key and its colon, leaving the cursor before the value.
    bool scan_key(std::string* key = nullptr) {
        if (peek() != '"' || !scan_string(key)) return false;
        skip_ws();
        if (peek() != ':') return false;
        ++m_p;
        return true;
    }

    // Describes the value at the cursor and consumes it.
    bool describe_value(std::string& found) {
        switch (peek()) {
            case 'n':
                found = "null";
                return scan_literal("null");
            case 't':
                found = "boolean `true`";
                return scan_literal("true");
            case 'f':
                found = "boolean `false`";
                return scan_literal("false");
            case '"': {
                std::string text;
                if (!scan_string(&text)) return false;
                found = "string " + debug_quoted(text);
                return true;
            }
            case '[':
                found = "sequence";
                return skip_value();
            case '{':
                found = "map";
                return skip_value();
            default: {
                Number number;
                if (!scan_number(&number)) return false;
                found = describe_number(number);
                return true;
            }
        }
    }

    static std::string describe_number(const Number& number) {
        switch (number.kind) {
            case NumberKind::Unsigned:
                return "integer `" + std::to_string(number.magnitude) + "`";
            case NumberKind::Negative:
                // -2^63 has no positive int64 counterpart, so print the magnitude behind the sign.
                return "integer `-" + std::to_string(number.magnitude) + "`";
            case NumberKind::Float:
                return "floating point `" + float_display_text(number.real) + "`";
        }
        return {};
    }

private:
};

std::string syntax_reason(std::size_t offset) {
    return "invalid JSON at byte " + std::to_string(offset);
}

ByteArrayError syntax_error(const Scanner& scanner) {
    return {ByteArrayFault::Syntax, 0, syntax_reason(scanner.offset())};
}

// Whole-text validity: one value, whitespace around it, nothing else.
bool validate(Scanner& scanner) {
    scanner.skip_ws();
    if (!scanner.skip_value()) return false;
    scanner.skip_ws();
    return scanner.at_end();
}

// An element fault only counts once the whole text is known to be valid JSON.
Unexpected<ByteArrayError> element_fault(std::string_view text, ByteArrayError fault) {
    Scanner whole(text);
    if (!validate(whole)) return Err(syntax_error(whole));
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
    Scanner scanner(text);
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
    while (p != end && is_ws(*p))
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
                if (value <= 255 && (q == end || !continues_number(*q))) {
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
                        return element_fault(text, {is_float ? ByteArrayFault::ElementFloat
                                                             : ByteArrayFault::ElementOutOfRange,
                                                    index,
                                                    (is_float ? "invalid type: " : "invalid value: ") +
                                                        Scanner::describe_number(number) + ", expected u8"});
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
                while (p != end && is_ws(*p))
                    ++p;
                continue;
            }
            while (p != end && is_ws(*p))
                ++p;
            if (p != end && *p == ',') {
                ++p;
                while (p != end && is_ws(*p))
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

const RawMember* RawObject::find(std::string_view key) const {
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        if (it->key == key) return &*it;
    return nullptr;
}

Result<RawObject> split_top_level_members(std::string_view text) {
    Scanner scanner(text);
    scanner.skip_ws();
    RawObject object;
    auto fail = [&] { return Err(syntax_reason(scanner.offset())); };
    switch (scanner.peek()) {
        case '{':
            object.kind = JsonKind::Object;
            break;
        case '[':
            object.kind = JsonKind::Array;
            break;
        case '"':
            object.kind = JsonKind::String;
            break;
        case 't':
        case 'f':
            object.kind = JsonKind::Boolean;
            break;
        case 'n':
            object.kind = JsonKind::Null;
            break;
        default:
            object.kind = JsonKind::Number;
            break;
    }
    if (object.kind != JsonKind::Object) {
        if (!validate(scanner)) return fail();
        return object;
    }
    ++scanner.m_p;
    scanner.skip_ws();
    if (scanner.peek() == '}') {
        ++scanner.m_p;
    } else {
        for (;;) {
            RawMember member;
            if (!scanner.scan_key(&member.key)) return fail();
            scanner.skip_ws();
            const char* value_start = scanner.m_p;
            if (!scanner.skip_value(&member.depth)) return fail();
            member.value = std::string_view(value_start, static_cast<std::size_t>(scanner.m_p - value_start));
            object.members.push_back(std::move(member));
            scanner.skip_ws();
            if (scanner.peek() == ',') {
                ++scanner.m_p;
                scanner.skip_ws();
                continue;
            }
            if (scanner.peek() == '}') {
                ++scanner.m_p;
                break;
            }
            return fail();
        }
    }
    scanner.skip_ws();
    if (!scanner.at_end()) return fail();
    return object;
}

namespace {

// Objects are outlined down to this many levels; deeper ones are only checked: every reader refuses a
// value nested that deeply before it looks inside.
constexpr std::size_t kOutlineLevels = 160;

JsonKind kind_at(char c) {
    switch (c) {
        case '{':
            return JsonKind::Object;
        case '[':
            return JsonKind::Array;
        case '"':
            return JsonKind::String;
        case 't':
        case 'f':
            return JsonKind::Boolean;
        case 'n':
            return JsonKind::Null;
        default:
            return JsonKind::Number;
    }
}

// The bytes of the array at the cursor when every element is an integer 0 to 255 written plainly;
// the cursor is then past the array. Otherwise nullopt, with the cursor back at the array's start, so
// that the general scan checks it and finds the exact place of a fault.
std::optional<std::vector<std::uint8_t>> scan_plain_bytes(Scanner& scanner) {
    const char* const start = scanner.m_p;
    const char* const end = scanner.m_end;
    const char* p = start + 1;
    auto skip_ws = [&] {
        while (p != end && is_ws(*p))
            ++p;
    };
    std::vector<std::uint8_t> bytes;
    skip_ws();
    if (p != end && *p == ']') {
        scanner.m_p = p + 1;
        return bytes;
    }
    for (;;) {
        if (p == end || !is_ascii_digit(*p)) break;
        unsigned value = static_cast<unsigned>(*p - '0');
        const char* q = p + 1;
        if (value != 0 && q != end && is_ascii_digit(*q)) {
            value = value * 10 + static_cast<unsigned>(*q++ - '0');
            if (q != end && is_ascii_digit(*q)) value = value * 10 + static_cast<unsigned>(*q++ - '0');
        }
        if (value > 255 || (q != end && continues_number(*q))) break;
        bytes.push_back(static_cast<std::uint8_t>(value));
        p = q;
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
        if (p != end && *p == ']') {
            scanner.m_p = p + 1;
            return bytes;
        }
        break;
    }
    scanner.m_p = start;
    return std::nullopt;
}

// One value at the cursor (after any whitespace) into `out`. Recursive only through objects, and only
// down to kOutlineLevels; arrays and deeper objects go through the iterative skip_value.
bool outline_value(Scanner& scanner, RawValue& out, std::size_t level) {
    scanner.skip_ws();
    const char* const start = scanner.m_p;
    out.kind = kind_at(scanner.peek());
    if (out.kind == JsonKind::Object && level < kOutlineLevels) {
        out.listed = true;
        ++scanner.m_p;
        scanner.skip_ws();
        std::size_t deepest = 0;
        if (scanner.peek() == '}') {
            ++scanner.m_p;
        } else {
            for (;;) {
                RawField field;
                if (!scanner.scan_key(&field.key)) return false;
                if (!outline_value(scanner, field.value, level + 1)) return false;
                deepest = std::max(deepest, field.value.depth);
                out.members.push_back(std::move(field));
                scanner.skip_ws();
                if (scanner.peek() == ',') {
                    ++scanner.m_p;
                    scanner.skip_ws();
                    continue;
                }
                if (scanner.peek() == '}') {
                    ++scanner.m_p;
                    break;
                }
                return false;
            }
        }
        out.depth = deepest + 1;
    } else if (out.kind == JsonKind::Array && (out.bytes = scan_plain_bytes(scanner))) {
        out.depth = 1;
    } else if (!scanner.skip_value(&out.depth)) {
        return false;
    }
    out.text = std::string_view(start, static_cast<std::size_t>(scanner.m_p - start));
    return true;
}

}  // namespace

Result<RawValue> split_json_value(std::string_view text) {
    Scanner scanner(text);
    RawValue value;
    if (!outline_value(scanner, value, 0)) return Err(syntax_reason(scanner.offset()));
    scanner.skip_ws();
    if (!scanner.at_end()) return Err(syntax_reason(scanner.offset()));
    return value;
}

bool is_valid_json(std::string_view text) {
    Scanner scanner(text);
    return validate(scanner);
}

Result<std::string> describe_found_text(std::string_view value_text) {
    Scanner scanner(value_text);
    scanner.skip_ws();
    std::string found;
    if (!scanner.describe_value(found)) return Err(syntax_reason(scanner.offset()));
    scanner.skip_ws();
    if (!scanner.at_end()) return Err(syntax_reason(scanner.offset()));
    return found;
}

}  // namespace korvane
