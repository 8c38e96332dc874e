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

// A byte-array argument as the handler holds it while the body runs: the bytes decoded from the
// arguments' text, owned, or a read-only view of bytes that came beside the text (the sealed memfd's
// mapping, or the message's own block), which the argument keeps readable for as long as it lives.
// The body never holds this type: it declares std::span<const std::uint8_t> when it only reads the
// bytes, a view valid for its call (the handler keeps the argument, and with it the mapping, until
// the body has returned), or Bytes when it keeps them (the owned vector moved, or a copy of the view).
// Move-only, so nothing shares the mapping but the one argument.
class ByteArgument {
public:
    ByteArgument() = default;
    explicit ByteArgument(Bytes owned) : m_owned(std::move(owned)), m_view(m_owned) {}
    // `keeper` keeps `view` readable; it must not be null.
    ByteArgument(std::span<const std::uint8_t> view, std::shared_ptr<const void> keeper)
        : m_view(view), m_keeper(std::move(keeper)) {}
    ByteArgument(ByteArgument&& other) noexcept { *this = std::move(other); }
    ByteArgument& operator=(ByteArgument&& other) noexcept {
        if (this != &other) {
            const bool owned = !other.m_keeper;
            m_owned = std::move(other.m_owned);
            m_keeper = std::move(other.m_keeper);
            m_view = owned ? std::span<const std::uint8_t>(m_owned) : other.m_view;
            other.m_view = {};
        }
        return *this;
    }
    ByteArgument(const ByteArgument&) = delete;
    ByteArgument& operator=(const ByteArgument&) = delete;

    std::size_t size() const { return m_view.size(); }
    // For the body's call: valid while this argument lives.
    operator std::span<const std::uint8_t>() const { return m_view; }
    // The bytes as a vector of their own: the owned one moved, or a copy of the view.
    operator Bytes() && {
        if (!m_keeper) return std::move(m_owned);
        return Bytes(m_view.begin(), m_view.end());
    }

private:
    Bytes m_owned;
    std::span<const std::uint8_t> m_view;
    std::shared_ptr<const void> m_keeper;  // null when the bytes are owned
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
