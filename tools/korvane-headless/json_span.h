// Reading the driver's request lines: one linear pass however wide or deep a line is, with the exact
// text of its `args` member kept, so that a value is passed on as the script wrote it (large integers
// and number spellings unchanged). Pure functions; any thread.
#pragma once

#include <optional>
#include <string_view>

#include "base/json.h"

namespace korvane::tools {

struct RequestLine {
    // The line's members other than `args`, a member named twice with its last value.
    Json request;
    // The text of the `args` member (the last one when it is named twice), none without one. Its
    // depth is not limited here: the command that receives it refuses what it cannot take.
    std::optional<std::string_view> args;
};

// None when `line` is not one JSON object, or a member other than `args` nests deeper than
// kMaxJsonDepth. Time linear in the line: objects are built with a hash of their keys
// (fw::parse_outside_json), and `args` is checked but never built.
std::optional<RequestLine> read_request_line(std::string_view line);

}  // namespace korvane::tools
