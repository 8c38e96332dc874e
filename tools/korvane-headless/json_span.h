// Finds the exact text of one member of a JSON object line, so that a value can be passed on as the
// page sent it (large integers and number spellings unchanged). Pure functions; any thread.
#pragma once

#include <optional>
#include <string_view>

namespace korvane::tools {

// The text of the value of the top-level member `key` of the JSON object `text` (which must already
// be known to be valid JSON); none when the object has no such member.
std::optional<std::string_view> member_text(std::string_view text, std::string_view key);

}  // namespace korvane::tools
