// Decoders of single JSON values into the argument kinds that commands take. Each returns the value
// or the bare refusal reason ("invalid type: ..., expected u64"); the argument layer adds the
// "invalid args ..." frame. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace korvane::commands {

using Bytes = std::vector<std::uint8_t>;

// A byte-array argument as a command takes it: the bytes decoded from the arguments' text, owned, or
// a read-only view of bytes that came beside the text (a sealed memfd's mapping, or the message's
// own block), which `owner` keeps readable for as long as the value lives. A body that only reads
// the bytes takes a span and so never copies a chunk; one that keeps them takes Bytes (the owned
// vector moved, or a copy of a view). No begin()/end(): a span would then have two ways in.
class ByteArgument {
public:
    ByteArgument() = default;
    explicit ByteArgument(Bytes owned) : m_owned(std::move(owned)) {}
    // `owner` must not be null: it is what keeps `view` readable.
    ByteArgument(std::span<const std::uint8_t> view, std::shared_ptr<const void> owner)
        : m_view(view), m_owner(std::move(owner)) {}

    std::span<const std::uint8_t> view() const {
        return m_owner ? m_view : std::span<const std::uint8_t>(m_owned);
    }
    std::size_t size() const { return view().size(); }
    operator std::span<const std::uint8_t>() const { return view(); }
    // The bytes as a vector of their own: the owned one moved, or a copy of the view.
    operator Bytes() && {
        if (!m_owner) return std::move(m_owned);
        return Bytes(m_view.begin(), m_view.end());
    }

private:
    Bytes m_owned;
    std::span<const std::uint8_t> m_view;
    std::shared_ptr<const void> m_owner;  // null when the bytes are owned
};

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
