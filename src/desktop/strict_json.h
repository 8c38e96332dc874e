// Strict reading of JSON texts that the shell keeps on disk (the settings file).
//
// The text must be one JSON value with only space, tab, line feed and carriage return around it:
// no byte-order mark, no comments, no trailing commas, no NUL byte, valid UTF-8. A member name that
// occurs twice in one object does not fail the parse by itself (a reader may skip members it does not
// know); instead the member's value is replaced by a discarded value, and a reader that looks the
// member up treats that as a repeated member.
//
// Nesting of any depth is read (a skipped member may hold anything), without recursion; the value
// keeps arrays and objects only down to kMaxJsonDepth levels, and one nested deeper stands there as
// a discarded value. The readers look only a few levels down, and the value can be copied, compared
// and written recursively. Any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace korvane::desktop {

// The parsed value, or the parser's error text.
Result<Json> parse_strict_json(std::string_view text);

// A lookup used by the record readers: the member `key` of `object`, null when absent, or an error
// naming the member when it occurred more than once.
Result<const Json*> find_unique_member(const Json& object, std::string_view key);

// A short description of a JSON value's kind for error texts ("a string", "null", ...).
std::string describe_json_kind(const Json& value);

}  // namespace korvane::desktop
