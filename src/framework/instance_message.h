// The message a later launch of the program sends to the first one over the single-instance socket:
// {"args": [texts], "cwd": text}, compact JSON. The socket is the user's own, but what arrives on it is
// outside input all the same: the reading is bounded in size and depth and linear in time. Pure
// functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::fw {

// A message above this size is not read.
inline constexpr std::size_t kMaxInstanceMessage = std::size_t{1} << 20;

struct InstanceMessage {
    std::vector<std::string> args;
    std::string cwd;
};

// The message of `args` and `cwd`, each already valid UTF-8.
std::string instance_message_text(const std::vector<std::string>& args, const std::string& cwd);

// The arguments and working folder of a message, or none when it is larger than kMaxInstanceMessage,
// is not a JSON object with an array `args` and a text `cwd` (a NUL byte anywhere makes it no JSON),
// or nests deeper than kMaxJsonDepth. An element of `args` that is not a text is skipped.
std::optional<InstanceMessage> parse_instance_message(std::string_view text);

}  // namespace korvane::fw
