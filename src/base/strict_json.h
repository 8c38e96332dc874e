// The one strict reader of JSON texts from outside the process (files the program keeps, records a
// page or a previous run wrote).
//
// The text must be one JSON value with only space, tab, line feed and carriage return around it: no
// byte-order mark, no comments, no trailing commas, no NUL byte, valid UTF-8. The value is built
// without recursion and never holds arrays and objects more than kMaxJsonDepth levels deep, so it can
// be copied, compared and written recursively. What a member name that occurs twice in one object
// means is the caller's choice (RepeatedKeys), and so is what a value nested deeper means (Deep).
// Any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace korvane {

enum class RepeatedKeys {
    // A plain JSON value: a repeated key keeps its last value.
    LastWins,
    // A record: a key given twice in the top-level object makes the text invalid (deeper, the last
    // value is kept).
    RefusedAtTop,
    // A file read member by member, whose readers skip members they do not know: the repetition does
    // not fail the parse; the member's value becomes a discarded value, which find_unique_member
    // reports as a repeated member.
    Marked,
};

enum class Deep {
    // A value nested deeper than kMaxJsonDepth makes the text invalid.
    Refused,
    // Nesting of any depth is read; an array or object deeper than kMaxJsonDepth stands as a
    // discarded value (a skipped member may hold anything).
    Discarded,
};

// The parsed value, or the parser's error text.
Result<Json> parse_strict_json(std::string_view text, RepeatedKeys keys, Deep deep = Deep::Refused);

// A lookup used by the record readers: the member `key` of `object`, null when absent, or an error
// naming the member when it occurred more than once (RepeatedKeys::Marked).
Result<const Json*> find_unique_member(const Json& object, std::string_view key);

// A short description of a JSON value's kind for error texts ("a string", "null", ...).
std::string describe_json_kind(const Json& value);

}  // namespace korvane
