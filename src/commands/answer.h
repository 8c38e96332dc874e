// How a body's outcome becomes the page's answer: a value is written as compact JSON text (no spaces,
// no line breaks, record members in declared order), a body without a result answers "null", and an
// error is the bare string. Pure functions; any thread.
//
// A body returns Result<T> for one of:
//   void                      -> null
//   Json                      -> the value, members in insertion order
//   bool, integers, std::string, std::vector<std::string>
//   std::optional<T>          -> null when absent
//   Bytes                     -> a JSON array of integers, written straight from the bytes
//   JsonText                  -> text that is already compact JSON (a record holding a large chunk)
//   NoAnswer                  -> nothing is sent (the commands that restart the application)
//   a record type R           -> through `to_json(Json&, const R&)` found by argument-dependent lookup,
//                                which adds the members in declaration order
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "base/json_text.h"
#include "commands/value_decoders.h"

namespace korvane::commands {

// Compact JSON text that a body has put together itself.
struct JsonText {
    std::string text;
};

// The outcome of a body that has ended the process's current run (it restarted the application):
// the call stays unanswered.
struct NoAnswer {};

// "[1,2,3]" from bytes, without a JSON node per byte.
std::string encode_bytes(std::span<const std::uint8_t> bytes);

template <typename T>
std::string encode_answer(const T& value);

namespace detail {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <typename T>
std::string encode_answer(const T& value) {
    if constexpr (std::is_same_v<T, JsonText>) {
        return value.text;
    } else if constexpr (std::is_same_v<T, Bytes>) {
        return encode_bytes(value);
    } else if constexpr (detail::IsOptional<T>::value) {
        return value ? encode_answer(*value) : std::string("null");
    } else if constexpr (std::is_same_v<T, Json>) {
        return to_compact_text(value);
    } else {
        Json json = value;
        return to_compact_text(json);
    }
}

}  // namespace korvane::commands
