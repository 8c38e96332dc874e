// Limits on outside input (a page's arguments, the service's answers, files on disk): how deep JSON
// may nest, and how much of an outside text an error message may repeat. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvane {

// Outside JSON nested deeper than this is refused (127 levels pass, 128 fail). Every value inside
// an accepted document can then be copied, written and compared recursively without exhausting the
// stack.
inline constexpr std::size_t kMaxJsonDepth = 127;

// Whether `text` never opens more than `max_depth` arrays and objects inside one another. One linear
// pass over the bytes that follows strings and their escapes; it does not check that the text is
// well formed (the parser that follows does), so it never refuses what a parser would accept at
// that depth.
bool json_depth_within(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// An error text repeats at most this many bytes of outside input.
inline constexpr std::size_t kMaxQuotedInput = 1024;

// `text` itself when it has at most kMaxQuotedInput bytes; otherwise its longest prefix of at most
// that many bytes that ends on a UTF-8 character boundary, followed by "…". A long input can then
// never make its error message grow with it.
std::string clip_quoted_input(std::string_view text);

}  // namespace korvane
