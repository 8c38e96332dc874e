// How JSON values become text on the command path: results go back to pages as compact JSON text
// (no spaces or line breaks, members in insertion order, which for result records is their declared
// order), and argument refusals describe the value that was given ("integer `5`", "string \"a\"").
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace korvane {

// Compact JSON text. Strings are escaped minimally (quote, backslash, control characters; every
// other character, non-ASCII included, stays as it is in UTF-8); integers exactly; floats in the
// shortest form that reads back to the same value, whole numbers with ".0" (100.0), exponents without
// a plus sign (1e21, 1.5e-7); a float that is not finite is written null. Invalid UTF-8 inside a
// string becomes U+FFFD. Values of any depth are written (the walk keeps its own stack), in one pass.
std::string to_compact_text(const Json& value);
void append_compact_text(std::string& out, const Json& value);

// Where a JSON string literal is going to stand, and so what it must escape beyond JSON's own.
enum class JsonQuoting {
    Json,        // JSON text only: the escaping above
    Script,      // also source text of a script: U+2028 and U+2029 as \u2028 and \u2029
    HtmlScript,  // also inside an HTML script element: "<", ">" and "&" as \u003c, \u003e, \u0026 too
};

// A JSON string literal of `text` (quotes included) with the escaping above; further escapes are
// \uXXXX in lower-case hex. One pass that copies runs of plain text whole.
void append_json_string(std::string& out, std::string_view text, JsonQuoting quoting = JsonQuoting::Json);
std::string json_string_literal(std::string_view text, JsonQuoting quoting = JsonQuoting::Json);
// The same escaping without the quotes. Texts that meet at an ASCII character escape to the
// escaped texts met, so a literal can be written piece by piece: the pieces of a JSON text written
// into one literal without the whole text being joined first.
void append_json_string_content(std::string& out, std::string_view text,
                                JsonQuoting quoting = JsonQuoting::Json);

// The shortest decimal that reads back to `value`, never with an exponent, always with a decimal
// point: 2.5, 3.0, 100.0, 0.0001, 18446744073709552000.0, -0.0. Non-finite values are "inf", "-inf",
// "NaN".
std::string float_display_text(double value);

// "{found}" of a refusal: "null", "boolean `true`", "integer `5`", "floating point `2.5`",
// "string \"a\"", "sequence", "map". nlohmann reads "-0" as the integer 0, so that spelling cannot be
// told from "0" here (the raw-text describer in json_bytes.h can).
std::string describe_found(const Json& value);

// A string for the "{found}" description: in double quotes, with quote, backslash and control
// characters escaped (\", \\, \n, \r, \t, \0, \u{1b}).
std::string debug_quoted(std::string_view text);

}  // namespace korvane
