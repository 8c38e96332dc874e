// Decoders of single JSON values into the argument kinds that commands take. Each returns the value
// or the bare refusal reason ("invalid type: ..., expected u64"); the argument layer adds the
// "invalid args ..." frame. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace korvane::commands {

using Bytes = std::vector<std::uint8_t>;

Result<std::uint64_t> decode_u64(const Json& value);
Result<std::uint32_t> decode_u32(const Json& value);
Result<std::uint64_t> decode_usize(const Json& value);
Result<std::int64_t> decode_i64(const Json& value);
Result<bool> decode_bool(const Json& value);
Result<std::string> decode_text(const Json& value);
// A JSON array of integers 0 to 255.
Result<Bytes> decode_bytes(const Json& value);
// A JSON array of strings.
Result<std::vector<std::string>> decode_text_list(const Json& value);

// A string that names one of `choices`; answers its index in `choices`. An object with exactly one
// member names the choice by its key (its value must be null: the choices carry no data).
Result<std::size_t> decode_choice(const Json& value, std::span<const std::string_view> choices);

// The wrong-type reason shared by every kind: "invalid type: {found}, expected {wanted}".
std::string wrong_type(const Json& value, std::string_view wanted);

// "{found}" of a refusal (describe_found) with a string's text clipped to the limit of outside input
// quoted in an error, so that a huge argument never makes a huge refusal.
std::string describe_given(const Json& value);

}  // namespace korvane::commands
