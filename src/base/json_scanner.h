// The scanner of JSON text (RFC 8259) that the program's hand-written readers share.
//
// Its tokens serve every reader that goes over JSON text without building a node per value: the
// member splitter (json_members.h), a record's byte arrays (json_outline.h), the byte-array codec
// (json_bytes.h), the AI tools' settings reader (integrations/lexeme_json.h) and the migration
// manifest's outline (migration/manifest_outline.h). They agree on what a token is: white space is space,
// tab, line feed and carriage return; a number follows the RFC's grammar; a string holds no control
// character, is valid UTF-8 and knows the RFC's escapes. Where they differ, the difference is a
// parameter (whether a lone surrogate escape is refused or kept) or stays with the reader (what a
// number is read as, how a fault is worded, how values nest). A token's end or fault is a byte
// offset into the text.
//
// JsonScanner, the cursor below, is the readers of base's: it checks and skips whole values and
// describes them for refusals. Its rules: nothing but white space around the one value, no
// byte-order mark, comments or trailing commas, a number too large for a double refused, nesting of
// any depth (skipped without recursion).
//
// Pure functions and a cursor over a view; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace korvane {

enum class JsonKind { Null, Boolean, Number, String, Array, Object };

// The kind of the value whose first byte is `c`; any byte that starts no other kind reads as a
// number (which its scan then refuses).
JsonKind json_kind_at(char c);

inline bool is_json_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Whether `c`, after an integer's digits, makes the number go on (a digit, a fraction or an exponent):
// the byte-array readers' fast paths take an integer only when it does not.
inline bool continues_json_number(char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E';
}

struct JsonNumberToken {
    bool valid = false;
    // Past the number when valid; else the byte where the grammar failed.
    std::size_t end = 0;
    bool negative = false;
    // Without fraction and exponent.
    bool integer = false;
    // The integer part: "0", or digits that do not start with 0.
    std::string_view digits;
};

// The number that starts at `at`: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?. A leading zero
// ends the integer part, so "01" scans as "0" and the reader decides what a digit after it means.
JsonNumberToken scan_json_number(std::string_view text, std::size_t at);

enum class JsonStringFault {
    None,
    // The text ends inside the string (or inside an escape's four hexadecimal digits).
    Unterminated,
    ControlCharacter,  // a byte below 0x20
    InvalidUtf8,
    InvalidEscape,  // an unknown escape character, or a byte of \u's four that is no hexadecimal digit
    LoneTrailingSurrogate,
    LoneLeadingSurrogate,
};

// What a \u escape of a lone UTF-16 surrogate means: strict JSON readers refuse it; a reader of what
// JSON.stringify writes (it writes one for a string holding a lone surrogate) keeps it, in the three
// bytes its value would have (WTF-8).
enum class LoneSurrogates { Refused, Kept };

struct JsonStringToken {
    JsonStringFault fault = JsonStringFault::None;
    // Past the closing quote; at a fault, the byte it is at (the text's size when the text ends, the
    // first of an escape's hexadecimal digits when they are cut off, just past the escape of a lone
    // surrogate).
    std::size_t end = 0;
};

// The string whose opening quote is at `at`; with `out`, appends its decoded text.
JsonStringToken scan_json_string(std::string_view text, std::size_t at, std::string* out,
                                 LoneSurrogates lone);

// A number as the argument readers classify it: an integer that fits 64 bits is an integer
// (negative ones down to -2^63), except "-0", which is the float -0.0; anything else is a double.
enum class NumberKind { Unsigned, Negative, Float };

struct Number {
    NumberKind kind = NumberKind::Unsigned;
    std::uint64_t magnitude = 0;  // Unsigned and Negative
    double real = 0;              // Float
};

// A cursor over JSON text. Each scan_ function consumes one token or value and answers false, with
// the cursor at the fault, when the text is not valid there.
class JsonScanner {
public:
    explicit JsonScanner(std::string_view text)
        : m_begin(text.data()), m_p(text.data()), m_end(text.data() + text.size()) {}

    const char* m_begin;
    const char* m_p;
    const char* m_end;
    // What was wrong with the last string that a scan refused (None while none was), so that a reader
    // can say more than where the text stopped being JSON.
    JsonStringFault m_string_fault = JsonStringFault::None;

    bool at_end() const { return m_p == m_end; }
    // NUL stands for the end: it is never valid where a token may start.
    char peek() const { return m_p != m_end ? *m_p : '\0'; }
    std::size_t offset() const { return static_cast<std::size_t>(m_p - m_begin); }
    void skip_ws() {
        while (m_p != m_end && is_json_space(*m_p))
            ++m_p;
    }

    bool scan_literal(std::string_view word);
    // A number too large for a double is refused rather than read as infinity.
    bool scan_number(Number* out);
    // At the opening quote. With `out`, appends the unescaped text. Lone surrogates are refused.
    bool scan_string(std::string* out);
    // Any value, without keeping anything but, in `depth`, how many arrays and objects it opens
    // inside one another (0 for a scalar, 1 for "[]" or "[1]"). Iterative, so deep nesting cannot
    // exhaust the stack.
    bool skip_value(std::size_t* depth = nullptr);
    // A member's key and its colon, leaving the cursor before the value.
    bool scan_key(std::string* key = nullptr);
    // At an object's opening brace: each member's key and colon, then `value(std::string key)`, which
    // reads the value and answers whether it could; through the closing brace.
    template <typename Value>
    bool scan_object(Value&& value) {
        ++m_p;
        skip_ws();
        if (peek() == '}') {
            ++m_p;
            return true;
        }
        for (;;) {
            std::string key;
            if (!scan_key(&key) || !value(std::move(key))) return false;
            skip_ws();
            if (peek() == ',') {
                ++m_p;
                skip_ws();
                continue;
            }
            if (peek() != '}') return false;
            ++m_p;
            return true;
        }
    }
    // Describes the value at the cursor and consumes it ("{found}" of describe_found in json_text.h).
    bool describe_value(std::string& found);
    static std::string describe_number(const Number& number);
    // Whole-text validity: one value, white space around it, nothing else.
    bool validate();

private:
    std::string_view whole() const {
        return std::string_view(m_begin, static_cast<std::size_t>(m_end - m_begin));
    }
    bool skip_plain_integers();
};

// "invalid JSON at byte {offset}".
std::string json_syntax_reason(std::size_t offset);

// Whether the whole text is one valid JSON value (by the cursor's rules).
bool is_valid_json(std::string_view json_text);

// "{found}" of a refusal for the value whose exact text is given (see describe_found in json_text.h);
// numbers are classified as the argument readers do: "-0" and integers beyond 64 bits are floating
// point. Fails on text that is not one valid JSON value.
Result<std::string> describe_found_text(std::string_view value_text);

}  // namespace korvane
