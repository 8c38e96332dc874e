// The outline of one JSON value, made by a single pass over its text: the exact text of the value
// and of each member of its objects, their depths, and the bytes of its byte arrays, so a command's
// arguments (and a record inside them) are read without building a node per value. By the scanner's
// rules (json_scanner.h). Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_scanner.h"
#include "base/result.h"

namespace korvane {

struct RawField;

// One JSON value as a single pass over its text finds it (split_json_value): the exact text and its
// depth, the members of an object, each again a RawValue (so a record inside a command's arguments is
// split by the same pass), and for an array of integers 0 to 255 its bytes, decoded as the pass goes.
// Elements of other arrays are not listed (an object inside an array has listed == false).
struct RawValue {
    JsonKind kind = JsonKind::Null;
    std::string_view text;          // the value's exact text, without surrounding whitespace
    std::size_t depth = 0;          // as RawMember::depth (json_members.h)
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

}  // namespace korvane
