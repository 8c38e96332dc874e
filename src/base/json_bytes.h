// The byte-array codec, the lean path for byte payloads. Pages send and receive bytes as JSON arrays
// of integers 0-255 (up to 32 MiB in and 64 MiB out on the bridge); a JSON node per byte would cost
// tens of bytes each, so these functions go between the array's text and a byte vector directly.
//
// The accepted text is strict JSON by the scanner's rules (json_scanner.h): no byte-order mark,
// comments or trailing commas; strings must be valid UTF-8 with paired surrogate escapes; a number
// too large for a double is refused; nesting depth is unlimited. Pure functions; any thread.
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

// The array whose opening bracket `start` points at, when its elements are all integers 0 to 255
// written plainly (no fraction, exponent, sign or leading zero), white space around them allowed: its
// bytes are written to `out`, which has room for half the characters from `start` to `end` (the end
// of the text) and one more, their number to `count`, and the answer is the place just past its
// closing bracket. Otherwise nullptr (what was written to `out` means nothing). Elements written
// without white space are read a few characters at a time, without a branch on their length; bytes
// past the count may be written too, within the room.
const char* read_plain_bytes(const char* start, const char* end, std::uint8_t* out, std::size_t& count);

// "[1,2,255]" ("[]" for no bytes).
std::string encode_byte_array(std::span<const std::uint8_t> bytes);
void append_byte_array(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace korvane
