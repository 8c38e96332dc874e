/*
 * Turns Json values into text: compact JSON for output, and short wording for messages that refuse
 * a value. The compact writer walks the arrays and objects itself and passes each other value to a
 * scalar writer, which picks the integer, float, string or byte form. Member names and string
 * values go through the same escaper. Compact floats and message floats start from the same
 * shortest digits but lay them out differently. The append functions add to the caller's buffer
 * and keep what it already holds, and no function here keeps state between calls.
 */
#include "base/json_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/utf8.h"

namespace korvane {

namespace {

// The shortest round-trip digits of a finite, nonzero magnitude and its decimal exponent: value =
// 0.d1d2...dn * 10^point, that is `point` digits stand before the decimal point.
struct ShortestDigits {
    std::string digits;
    int point = 0;
};

// Prints in scientific form and takes the result apart: 1234.5 prints as 1.2345e+03, so the digits
// are "12345" and point is 4. Callers deal with zero, infinities and NaN first and pass the
// absolute value, because a minus sign would end up among the digits.
ShortestDigits shortest_digits(double magnitude) {
    char buffer[64];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific).ptr;
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    std::size_t e = text.find('e');
    ShortestDigits out;
    for (char c : text.substr(0, e))
        if (c != '.') out.digits.push_back(c);
    int exponent = 0;
    std::string_view exp_text = text.substr(e + 1);
    // std::from_chars accepts a leading minus but not a plus, so without this an exponent such as
    // +03 would stay 0.
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    // Scientific form has one digit before its point, while here the point stands before the first
    // digit, hence one more.
    out.point = exponent + 1;
    return out;
}

// Keeps a decimal point or an exponent in every finite result, so a float never reads back as an
// integer. JSON has no infinity or NaN, so those become null, and they are tested before the sign
// so that no minus precedes the word. Negative zero comes out as -0.0.
void append_compact_float(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    if (std::signbit(value)) out.push_back('-');
    if (value == 0) {
        out += "0.0";
        return;
    }
    ShortestDigits d = shortest_digits(std::fabs(value));
    const int length = static_cast<int>(d.digits.size());
    const int kk = d.point;
    // Zeros needed to reach the decimal point; negative when the point falls inside or before the
    // digits.
    const int k = kk - length;
    if (k >= 0 && kk <= 16) {
        // A whole number below 1e16: 1e15 has the digit "1" and kk 16, so 15 zeros follow and then
        // ".0". 1e16 has kk 17 and takes the exponent form.
        out += d.digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out.append(d.digits, 0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out.append(d.digits, static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        // Small fractions down to 1e-5: 0.00001 has kk -4, giving four zeros after the point and
        // then the digit. 1e-6 has kk -5 and is written as 1e-6.
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += d.digits;
    } else {
        // One digit, then the rest after a point if there are more: 1.5e-7 has the digits "15" and
        // kk -6, so the exponent is kk - 1 = -7.
        out.push_back(d.digits[0]);
        if (length > 1) {
            out.push_back('.');
            out.append(d.digits, 1);
        }
        out.push_back('e');
        out += std::to_string(kk - 1);
    }
}

template <typename N>
void append_integer(std::string& out, N number) {
    // The longest 64-bit integer takes 20 characters, sign included, so the conversion cannot run
    // out of room.
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
    out.append(buffer, end);
}

// Writes a value that is not an array or an object.
void append_compact_scalar(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            break;
        case Json::value_t::number_integer:
            append_integer(out, value.get<std::int64_t>());
            break;
        case Json::value_t::number_unsigned:
            append_integer(out, value.get<std::uint64_t>());
            break;
        case Json::value_t::number_float:
            append_compact_float(out, value.get<double>());
            break;
        case Json::value_t::string:
            append_json_string(out, value.get_ref<const std::string&>());
            break;
        // JSON has no binary type, so the bytes go out as an array of numbers: the bytes 1 and 255
        // give [1,255].
        case Json::value_t::binary: {
            out.push_back('[');
            bool first = true;
            for (std::uint8_t byte : value.get_binary()) {
                if (!first) out.push_back(',');
                first = false;
                append_integer(out, byte);
            }
            out.push_back(']');
            break;
        }
        default:
            out += "null";
            break;
    }
}

// What a byte asks of the escaper, as bits: always escaped, the lead of a multi-byte sequence (or a
// stray byte) that must be checked, and one of the characters that can open markup in HTML.
constexpr unsigned char kEscaped = 1;
constexpr unsigned char kNonAscii = 2;
constexpr unsigned char kMarkup = 4;

// Bytes left at 0, 0x7f among them, are copied unchanged. No byte has more than one bit, which
// lets the escaper compare a masked class with a single constant.
constexpr std::array<unsigned char, 256> kByteClass = [] {
    std::array<unsigned char, 256> table{};
    for (int c = 0; c < 0x20; ++c)
        table[c] = kEscaped;
    table['"'] = kEscaped;
    table['\\'] = kEscaped;
    table['<'] = kMarkup;
    table['>'] = kMarkup;
    table['&'] = kMarkup;
    for (int c = 0x80; c < 0x100; ++c)
        table[c] = kNonAscii;
    return table;
}();

bool is_line_separator(std::string_view sequence) {
    return sequence == "\xE2\x80\xA8" || sequence == "\xE2\x80\xA9";
}

void append_unicode_escape(std::string& out, unsigned code) {
    static constexpr char hex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out.push_back(hex[(code >> shift) & 0xf]);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text, JsonQuoting quoting) {
    out.push_back('"');
    append_json_string_content(out, text, quoting);
    out.push_back('"');
}

// Writes the escaped text without the surrounding quotes. Bytes from plain_start up to i are
// accepted but not yet copied; everything before plain_start is already in the output. The text
// must not be a view into the output string, since growing that string can move its storage.
void append_json_string_content(std::string& out, std::string_view text, JsonQuoting quoting) {
    // Room for the text and what usually follows it (a quote, a bracket): appended to the exact
    // size, a large text would be moved whole once more by the next character.
    const std::size_t wanted = out.size() + text.size() + 16;
    // Growing to at least twice the capacity keeps many small appends to one buffer from
    // reallocating each time.
    if (out.capacity() < wanted) out.reserve(std::max(wanted + text.size() / 16, 2 * out.capacity()));
    const unsigned char attention =
        quoting == JsonQuoting::HtmlScript ? (kEscaped | kNonAscii | kMarkup) : (kEscaped | kNonAscii);
    // Runs of bytes that stand as they are go out in one append: most texts are one such run.
    std::size_t plain_start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Under Json quoting the markup bit is masked off, so <, > and & count as plain bytes.
        const unsigned char kind = kByteClass[c] & attention;
        if (kind == 0) {
            ++i;
            continue;
        }
        std::size_t length = 1;
        if (kind == kNonAscii) {
            length = utf8_sequence_length(text, i);
            if (length != 0 && (quoting == JsonQuoting::Json || !is_line_separator(text.substr(i, length)))) {
                // A valid sequence joins the pending run whole, so its continuation bytes are
                // never examined on their own.
                i += length;
                continue;
            }
        }
        // The pending run has to go out before the escape to keep the text in order.
        out.append(text, plain_start, i - plain_start);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // Length 0 marks a byte that starts no valid UTF-8 sequence. It is replaced by
                // U+FFFD and only that byte is skipped, so scanning resumes at the next one. This
                // test must precede the one for 0x80 and above, which such bytes also meet.
                if (length == 0) {
                    out += "\xEF\xBF\xBD";
                    length = 1;
                } else if (c >= 0x80) {
                    // The only valid sequences that stop here are U+2028 and U+2029 in a script.
                    append_unicode_escape(out,
                                          static_cast<unsigned char>(text[i + 2]) == 0xa8 ? 0x2028 : 0x2029);
                } else {
                    append_unicode_escape(out, c);
                }
        }
        i += length;
        plain_start = i;
    }
    out.append(text, plain_start, text.size() - plain_start);
}

std::string json_string_literal(std::string_view text, JsonQuoting quoting) {
    std::string out;
    out.reserve(text.size() + 2);
    append_json_string(out, text, quoting);
    return out;
}

// Each round writes one value or opens one container, then finds the next value. For {"a":[1,2]}
// it opens the object, writes the key, opens the array, writes 1 and 2, then closes both. Members
// keep the order in which the object stores them.
void append_compact_text(std::string& out, const Json& value) {
    // Arrays and objects are walked with a stack of their own rather than by recursion, so a value
    // of any depth is written without running out of the thread's stack.
    struct Open {
        // Points into the caller's value, which must stay unchanged during the walk.
        const Json* container;
        std::size_t next;  // index of the element or member to write next
    };
    std::vector<Open> open;
    const Json* current = &value;
    for (;;) {
        if (current->is_array() || current->is_object()) {
            const bool array = current->is_array();
            out.push_back(array ? '[' : '{');
            if (current->empty()) {
                out.push_back(array ? ']' : '}');
            } else {
                // Nothing of the container is written yet; the loop below picks its first element.
                open.push_back(Open{current, 0});
            }
        } else {
            append_compact_scalar(out, *current);
        }

        // The next value to write: the following element or member of the innermost open container,
        // closing every container that has none left.
        current = nullptr;
        while (current == nullptr && !open.empty()) {
            // This reference holds only until the stack next changes, so the index is advanced
            // before the outer loop can push a nested container.
            Open& top = open.back();
            if (top.next == top.container->size()) {
                out.push_back(top.container->is_array() ? ']' : '}');
                open.pop_back();
                continue;
            }
            if (top.next != 0) out.push_back(',');
            if (top.container->is_array()) {
                current = &(*top.container)[top.next];
            } else {
                // Jumping to a member by index needs an object type with random access iterators.
                const auto& member = *(top.container->get_ref<const Json::object_t&>().begin() +
                                       static_cast<std::ptrdiff_t>(top.next));
                append_json_string(out, member.first);
                out.push_back(':');
                current = &member.second;
            }
            ++top.next;
        }
        // No container is left open, so the outermost value is complete; a lone scalar gets here
        // in the first round.
        if (current == nullptr) return;
    }
}

std::string to_compact_text(const Json& value) {
    std::string out;
    append_compact_text(out, value);
    return out;
}

// Never uses an exponent, unlike the compact form: 1e20 is spelled out as 1 with twenty zeros and
// ".0", so very large or small values give long text. NaN is written without a sign, while
// infinity and zero keep theirs.
std::string float_display_text(double value) {
    if (std::isnan(value)) return "NaN";
    std::string out;
    if (std::signbit(value)) out.push_back('-');
    if (std::isinf(value)) return out + "inf";
    if (value == 0) return out + "0.0";
    ShortestDigits d = shortest_digits(std::fabs(value));
    const int length = static_cast<int>(d.digits.size());
    if (d.point <= 0) {
        // 0.05 has the digit "5" and point -1, so one zero goes between "0." and the digit.
        out += "0.";
        out.append(static_cast<std::size_t>(-d.point), '0');
        out += d.digits;
    } else if (d.point >= length) {
        out += d.digits;
        out.append(static_cast<std::size_t>(d.point - length), '0');
        out += ".0";
    } else {
        // The point falls inside the digits: 12.5 has "125" and point 2.
        out.append(d.digits, 0, static_cast<std::size_t>(d.point));
        out.push_back('.');
        out.append(d.digits, static_cast<std::size_t>(d.point));
    }
    return out;
}

// Quotes text for messages, not as JSON: control characters without a short escape use braces, and
// bytes from 0x80 up are copied without checking that they are valid UTF-8.
std::string debug_quoted(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : text) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the test for control
        // characters below.
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\u{";
                    if (c >= 0x10) out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0xf]);
                    out.push_back('}');
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
    return out;
}

// Scalars are described with their value, arrays and objects by kind alone, so a large container
// does not swell the message. Binary counts as a sequence, matching the array it is written as in
// compact text.
std::string describe_found(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return "null";
        case Json::value_t::boolean:
            return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_integer:
            return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case Json::value_t::number_unsigned:
            return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case Json::value_t::number_float:
            return "floating point `" + float_display_text(value.get<double>()) + "`";
        case Json::value_t::string:
            return "string " + debug_quoted(value.get_ref<const std::string&>());
        case Json::value_t::array:
        case Json::value_t::binary:
            return "sequence";
        case Json::value_t::object:
            return "map";
    }
    return "null";
}

}  // namespace korvane
