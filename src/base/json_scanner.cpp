/*
 * Reads JSON straight from its text, without building nodes. Two free functions recognise a number
 * or a string at an offset and report where they stopped; scan_number and scan_string move the
 * scanner there even on failure, so that its offset can go into the error text. skip_value drives
 * them over whole values with its own stack of open brackets, and describe_value puts a value into
 * words. Success says nothing of what follows the value: validate and describe_found_text check
 * that the text ends there.
 */
#include "base/json_scanner.h"

#include <locale.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/ascii.h"
#include "base/json_text.h"
#include "base/utf8.h"

namespace korvane {

namespace {

// The end of the text counts as no digit, so callers need no bounds check of their own.
bool digit_at(std::string_view text, std::size_t at) {
    return at < text.size() && is_ascii_digit(text[at]);
}

std::size_t skip_digits(std::string_view text, std::size_t at) {
    while (digit_at(text, at))
        ++at;
    return at;
}

// The four hexadecimal digits at `at` into `value`, or the fault they make.
std::optional<JsonStringToken> read_hex4(std::string_view text, std::size_t at, char32_t& value) {
    if (text.size() - at < 4) return JsonStringToken{JsonStringFault::Unterminated, at};
    value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        value <<= 4;
        if (c >= '0' && c <= '9') {
            value |= static_cast<char32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            value |= static_cast<char32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            value |= static_cast<char32_t>(c - 'A' + 10);
        } else {
            return JsonStringToken{JsonStringFault::InvalidEscape, i};
        }
    }
    return std::nullopt;
}

bool is_leading_surrogate(char32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_trailing_surrogate(char32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Decimal text to double, independent of the process locale.
double parse_double(const char* begin, const char* end) {
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    // strtod_l needs a terminating null, which a slice of the text does not have; the copy also
    // keeps it from reading on past the number.
    std::string text(begin, end);
    return strtod_l(text.c_str(), nullptr, c_locale);
}

}  // namespace

JsonKind json_kind_at(char c) {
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
            // Also the answer for a character that can start no value, so the kind means something
            // only once the text has been scanned.
            return JsonKind::Number;
    }
}

// Takes the grammar in order: minus, integer part, fraction, exponent. A failure leaves `end`
// where a digit was due, so `1.x` at offset 0 gives 2. `integer` may already be true by then, so
// `valid` must be read first.
JsonNumberToken scan_json_number(std::string_view text, std::size_t at) {
    JsonNumberToken token;
    std::size_t i = at;
    if (i < text.size() && text[i] == '-') {
        token.negative = true;
        ++i;
    }
    if (!digit_at(text, i)) {
        token.end = i;
        return token;
    }
    const std::size_t first = i;
    // A leading zero is the whole integer part: `012` gives the token `0`, and whoever reads on
    // meets the 1 where a separator or the end is due.
    i = text[i] == '0' ? i + 1 : skip_digits(text, i);
    token.digits = text.substr(first, i - first);
    token.integer = true;
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (!digit_at(text, i)) {
            token.end = i;
            return token;
        }
        i = skip_digits(text, i);
        token.integer = false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (!digit_at(text, i)) {
            token.end = i;
            return token;
        }
        i = skip_digits(text, i);
        token.integer = false;
    }
    token.valid = true;
    token.end = i;
    return token;
}

// `at` is the opening quote. Success gives the index past the closing quote, a fault the index to
// report. `out` is appended to, not cleared, and may hold the part decoded before a fault; null
// checks the string without building it.
JsonStringToken scan_json_string(std::string_view text, std::size_t at, std::string* out,
                                 LoneSurrogates lone) {
    const auto fault = [](JsonStringFault kind, std::size_t where) { return JsonStringToken{kind, where}; };
    std::size_t i = at + 1;
    for (;;) {
        // A run of characters that stand for themselves is copied whole.
        const std::size_t run = i;
        while (i < text.size()) {
            const auto byte = static_cast<unsigned char>(text[i]);
            if (byte == '"' || byte == '\\' || byte < 0x20) break;
            if (byte < 0x80) {
                ++i;
                continue;
            }
            // Longer characters are checked one by one but copied with the run; a malformed one is
            // reported at its first byte.
            const std::size_t length = utf8_sequence_length(text, i);
            if (length == 0) return fault(JsonStringFault::InvalidUtf8, i);
            i += length;
        }
        if (out != nullptr) out->append(text.substr(run, i - run));
        if (i == text.size()) return fault(JsonStringFault::Unterminated, i);
        if (text[i] == '"') return {JsonStringFault::None, i + 1};
        if (text[i] != '\\') return fault(JsonStringFault::ControlCharacter, i);
        if (++i == text.size()) return fault(JsonStringFault::Unterminated, i);
        char plain = 0;
        switch (text[i]) {
            case '"':
            case '\\':
            case '/':
                plain = text[i];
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
            case 'u':
                break;
            default:
                return fault(JsonStringFault::InvalidEscape, i);
        }
        ++i;
        if (plain != 0) {
            if (out != nullptr) out->push_back(plain);
            continue;
        }
        char32_t code = 0;
        if (auto bad = read_hex4(text, i, code)) return *bad;
        i += 4;
        // A trailing surrogate seen here has no partner, since a proper pair is consumed whole
        // further down.
        if (is_trailing_surrogate(code) && lone == LoneSurrogates::Refused)
            return fault(JsonStringFault::LoneTrailingSurrogate, i);
        if (is_leading_surrogate(code)) {
            char32_t low = 0;
            if (text.substr(i, 2) != "\\u") {
                if (lone == LoneSurrogates::Refused) return fault(JsonStringFault::LoneLeadingSurrogate, i);
            } else if (std::optional<JsonStringToken> bad = read_hex4(text, i + 2, low)) {
                // Kept: the escape after the lone surrogate is read, and refused, on its own.
                if (lone == LoneSurrogates::Refused) return *bad;
            } else if (is_trailing_surrogate(low)) {
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                i += 6;
            } else if (lone == LoneSurrogates::Refused) {
                return fault(JsonStringFault::LoneLeadingSurrogate, i + 6);
            }
        }
        // A kept leading surrogate arrives here alone, with `i` still at whatever follows it, so
        // an escape there is read in the next round.
        if (out != nullptr) append_utf8(*out, code);
    }
}

// ---- JsonScanner ----

bool JsonScanner::scan_literal(std::string_view word) {
    // The length is compared first so that memcmp stays inside the text. On failure the position
    // stays at the word's first character.
    if (static_cast<std::size_t>(m_end - m_p) < word.size() ||
        std::memcmp(m_p, word.data(), word.size()) != 0)
        return false;
    m_p += word.size();
    return true;
}

bool JsonScanner::scan_number(Number* out) {
    const JsonNumberToken token = scan_json_number(whole(), offset());
    const char* start = m_p;
    // Moved before the validity check, so that a failure reports the place of the missing digit
    // and not the number's start.
    m_p = m_begin + token.end;
    if (!token.valid) return false;
    if (token.integer) {
        std::uint64_t magnitude = 0;
        bool overflow = false;
        for (const char d : token.digits) {
            const auto digit = static_cast<unsigned>(d - '0');
            // Tests the next step before taking it. For 18446744073709551615 the last comparison
            // is between equal values and passes; with a final 6 the limit drops by one and the
            // number goes on to the double path.
            if (magnitude > (UINT64_MAX - digit) / 10) {
                overflow = true;
                break;
            }
            magnitude = magnitude * 10 + digit;
        }
        if (!overflow) {
            if (!out) return true;
            // Negative holds the magnitude without its sign, from 1 to 2^63, the range of a signed
            // 64-bit integer. `-0` becomes a float because an integer would lose the sign, and
            // -9223372036854775809 becomes one because it does not fit.
            if (!token.negative) {
                *out = {NumberKind::Unsigned, magnitude, 0};
            } else if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
                *out = {NumberKind::Negative, magnitude, 0};
            } else {
                *out = {NumberKind::Float, 0, -static_cast<double>(magnitude)};
            }
            return true;
        }
    }
    // Reached by fractions, exponents and integers beyond 64 bits. `1e400` turns into infinity and
    // is refused; `1e-400` merely rounds to zero and passes.
    const double real = parse_double(start, m_p);
    if (std::isinf(real)) return false;
    if (out) *out = {NumberKind::Float, 0, real};
    return true;
}

bool JsonScanner::scan_string(std::string* out) {
    const JsonStringToken token = scan_json_string(whole(), offset(), out, LoneSurrogates::Refused);
    m_p = m_begin + token.end;
    if (token.fault == JsonStringFault::None) return true;
    // Written only on failure, so it means something only after this method has returned false.
    m_string_fault = token.fault;
    return false;
}

// The outer loop expects a value, the inner one deals with what follows a finished value. Open
// brackets are kept in a string instead of recursive calls, so deep nesting does not use up the
// call stack. `[[],{"a":1}]` gives depth 2; `depth` is written only on success.
bool JsonScanner::skip_value(std::size_t* depth) {
    std::string open;  // '[' or '{' per level
    std::size_t deepest = 0;
    for (;;) {
        // A value is expected here.
        skip_ws();
        switch (peek()) {
            case '{':
                ++m_p;
                // Counted before the test for an empty object, because `{}` is a level too
                // although it is never pushed.
                deepest = std::max(deepest, open.size() + 1);
                skip_ws();
                if (peek() == '}') {
                    ++m_p;
                    break;
                }
                open.push_back('{');
                // The key is read together with its colon, so the next round starts at the
                // member's value.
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
                // Only unsigned numbers inside an array take the fast path; a minus sign or a
                // number elsewhere goes through scan_number.
                if (!open.empty() && open.back() == '[' && is_ascii_digit(peek())) {
                    if (!skip_plain_integers()) return false;
                    break;
                }
                if (!scan_number(nullptr)) return false;
                break;
        }
        // A value ended: close containers until one wants another element.
        for (;;) {
            // The position stays right behind the value, before any white space, which lets
            // split_top_level_members cut out the exact text.
            if (open.empty()) {
                if (depth) *depth = deepest;
                return true;
            }
            skip_ws();
            const char c = peek();
            // A comma commits to another element. In `[1,]` the bracket then reaches scan_number
            // and fails; in `{"a":1,}` scan_key fails at the brace.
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
bool JsonScanner::skip_plain_integers() {
    for (;;) {
        const char* start = m_p;
        // There is a digit here in every round: skip_value checks the first, the comma test below
        // the later ones.
        if (*m_p == '0') {
            ++m_p;
        } else {
            while (m_p != m_end && is_ascii_digit(*m_p))
                ++m_p;
        }
        // Nineteen digits always fit in 64 bits, so such numbers need no range check. A longer
        // one, or one that goes on as another kind, is read again from its own start; the elements
        // before it stay skipped.
        if ((m_p != m_end && continues_json_number(*m_p)) || m_p - start > 19) {
            m_p = start;
            return scan_number(nullptr);
        }
        // The comma is taken only when a digit follows directly; in `1, 2` it is left for
        // skip_value.
        if (m_end - m_p >= 2 && m_p[0] == ',' && is_ascii_digit(m_p[1])) {
            ++m_p;
            continue;
        }
        return true;
    }
}

// White space may stand before the colon; what follows the colon is left to the caller. A null
// `key` only checks.
bool JsonScanner::scan_key(std::string* key) {
    if (peek() != '"' || !scan_string(key)) return false;
    skip_ws();
    if (peek() != ':') return false;
    ++m_p;
    return true;
}

// Must start on the value's first character. `found` may be set before the scan fails, so use it
// only when the answer is true.
bool JsonScanner::describe_value(std::string& found) {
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
            // The contents are scanned too, so a syntax fault inside the array is reported in
            // place of its type.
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

std::string JsonScanner::describe_number(const Number& number) {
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

bool JsonScanner::validate() {
    skip_ws();
    if (!skip_value()) return false;
    skip_ws();
    return at_end();
}

std::string json_syntax_reason(std::size_t offset) {
    return "invalid JSON at byte " + std::to_string(offset);
}

bool is_valid_json(std::string_view text) {
    JsonScanner scanner(text);
    return scanner.validate();
}

// The text must hold exactly one value: `1 2` fails at byte 2 and is not described as integer 1.
Result<std::string> describe_found_text(std::string_view value_text) {
    JsonScanner scanner(value_text);
    scanner.skip_ws();
    std::string found;
    if (!scanner.describe_value(found)) return Err(json_syntax_reason(scanner.offset()));
    scanner.skip_ws();
    if (!scanner.at_end()) return Err(json_syntax_reason(scanner.offset()));
    return found;
}

}  // namespace korvane
