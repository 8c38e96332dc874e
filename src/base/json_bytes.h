// The lean path for byte payloads. Pages send and receive bytes as JSON arrays of integers 0-255
// (up to 32 MiB in and 64 MiB out on the bridge); a JSON node per byte would cost tens of bytes each,
// so these functions go between the array's text and a byte vector directly, and let a command reader
// find one member's raw text inside an arguments object without building nodes for it.
//
// The accepted text is strict JSON (RFC 8259): whitespace is space, tab, line feed and carriage
// return; no byte-order mark, comments or trailing commas; strings must be valid UTF-8 with paired
// surrogate escapes; a number too large for a double is refused; nesting depth is unlimited.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace korvane {

enum class ByteArrayFault {
    Syntax,             // the text is not one valid JSON value
    NotArray,           // valid JSON, but not an array
    ElementWrongType,   // an element that is not a number (string, boolean, null, array, object)
    ElementOutOfRange,  // an integer below 0 or above 255
    ElementFloat,       // a number with a fraction or exponent, "-0", or an integer beyond 64 bits
};

struct ByteArrayError {
    ByteArrayFault fault = ByteArrayFault::Syntax;
    std::size_t index = 0;  // the failing element's position, for the element faults
    // The reader's reason, ready to stand after "invalid args `{key}` for command `{command}`: ":
    //   "invalid type: map, expected a sequence"
    //   "invalid type: string \"a\", expected u8"
    //   "invalid value: integer `256`, expected u8"      "invalid value: integer `-1`, expected u8"
    //   "invalid type: floating point `1.0`, expected u8"
    // For Syntax: "invalid JSON at byte {offset}".
    std::string reason;
};

// Reads a JSON array of integers 0 to 255. Syntax is checked over the whole text before any element
// fault is reported, and only the first faulty element is reported. Extra memory beyond the result is
// a small constant: the result is sized once from the number of commas.
Expected<std::vector<std::uint8_t>, ByteArrayError> decode_byte_array(std::string_view json_text);

// "[1,2,255]" ("[]" for no bytes).
std::string encode_byte_array(std::span<const std::uint8_t> bytes);
void append_byte_array(std::string& out, std::span<const std::uint8_t> bytes);

enum class JsonKind { Null, Boolean, Number, String, Array, Object };

struct RawMember {
    std::string key;         // unescaped
    std::string_view value;  // the value's exact text, without surrounding whitespace
    // How many arrays and objects the value opens inside one another (0 for a scalar, 1 for "[]"),
    // learnt by the same pass, so a depth limit needs no second scan of the value.
    std::size_t depth = 0;
};

struct RawObject {
    JsonKind kind = JsonKind::Null;
    std::vector<RawMember> members;  // every member in text order; empty unless kind is Object

    // A key that occurs more than once counts with its last value, as a DOM parse of the same text
    // (nlohmann's, whose object keeps the key's first position) would give.
    const RawMember* find(std::string_view key) const;
};

// Checks that the whole text is one valid JSON value and, when it is an object, lists its members
// with their raw value texts. Fails with "invalid JSON at byte {offset}".
Result<RawObject> split_top_level_members(std::string_view json_text);

struct RawField;

// One JSON value as a single pass over its text finds it (split_json_value): the exact text and its
// depth, the members of an object, each again a RawValue (so a record inside a command's arguments is
// split by the same pass), and for an array of integers 0 to 255 its bytes, decoded as the pass goes.
// Elements of other arrays are not listed (an object inside an array has listed == false).
struct RawValue {
    JsonKind kind = JsonKind::Null;
    std::string_view text;          // the value's exact text, without surrounding whitespace
    std::size_t depth = 0;          // as RawMember::depth
    bool listed = false;            // an object whose members are listed
    std::vector<RawField> members;  // every member in text order, when listed
    // An array whose elements are all integers 0 to 255 written plainly (no fraction, exponent,
    // sign or leading zero); its readers may take the bytes out.
    std::optional<std::vector<std::uint8_t>> bytes;
};

struct RawField {
    std::string key;  // unescaped
    RawValue value;
};

// Checks that the whole text is one valid JSON value, by the same rules and with the same refusal
// ("invalid JSON at byte {offset}") as split_top_level_members, and outlines it in the same pass.
// The views point into `json_text`.
Result<RawValue> split_json_value(std::string_view json_text);

// Whether the whole text is one valid JSON value (by the rules above).
bool is_valid_json(std::string_view json_text);

// "{found}" of a refusal for the value whose exact text is given (see describe_found in json_text.h);
// numbers are classified as the argument readers do: "-0" and integers beyond 64 bits are floating
// point. Fails on text that is not one valid JSON value.
Result<std::string> describe_found_text(std::string_view value_text);

}  // namespace korvane
