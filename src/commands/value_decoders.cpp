/*
 * Checks a JSON value's kind first and its range second, then converts it, so a refusal is either
 * "invalid type" or "invalid value". The integer decoders all go through one template, and the
 * list decoders apply a single-value decoder to each element and stop at the first refusal.
 * Refusal texts that quote the given value go through describe_given, which bounds how much of a
 * string they repeat. No state is kept between calls.
 */
#include "commands/value_decoders.h"

#include <limits>

#include "base/input_limits.h"
#include "base/json_text.h"

namespace korvane::commands {
namespace {

std::string out_of_range(const Json& value, std::string_view wanted) {
    return "invalid value: " + describe_given(value) + ", expected " + std::string(wanted);
}

// Integer kinds share one shape: accept a JSON integer within [min, max], refuse other integers as
// out of range, and numbers with a fraction or exponent (and integers too big for 64 bits, which the
// parser already turned into floating point) as the wrong type.
template <typename T>
Result<T> decode_integer(const Json& value, std::string_view wanted) {
    // A value stored as unsigned also answers true to is_number_integer, so this test must come
    // first; read as int64_t, numbers above its maximum would turn negative.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        // For a u8, 255 passes and 300 is refused here; for an i64, 9223372036854775808 is
        // refused.
        if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return Err(out_of_range(value, wanted));
        return static_cast<T>(n);
    }
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        // The one signed T used here is int64_t, which holds every n, so only unsigned targets
        // need a check. The sign is tested before the cast, which would turn -1 into a huge
        // positive number.
        if constexpr (std::is_unsigned_v<T>) {
            if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max())
                return Err(out_of_range(value, wanted));
        }
        return static_cast<T>(n);
    }
    return Err(wrong_type(value, wanted));
}

}  // namespace

std::string wrong_type(const Json& value, std::string_view wanted) {
    return "invalid type: " + describe_given(value) + ", expected " + std::string(wanted);
}

std::string describe_given(const Json& value) {
    if (value.is_string() && value.get_ref<const std::string&>().size() > kMaxQuotedInput)
        return describe_found(Json(clip_quoted_input(value.get_ref<const std::string&>())));
    return describe_found(value);
}

Result<std::uint64_t> decode_u64(const Json& value) {
    return decode_integer<std::uint64_t>(value, "u64");
}
Result<std::uint32_t> decode_u32(const Json& value) {
    return decode_integer<std::uint32_t>(value, "u32");
}
Result<std::uint64_t> decode_usize(const Json& value) {
    return decode_integer<std::uint64_t>(value, "usize");
}
Result<std::int64_t> decode_i64(const Json& value) {
    return decode_integer<std::int64_t>(value, "i64");
}

Result<bool> decode_bool(const Json& value) {
    if (!value.is_boolean()) return Err(wrong_type(value, "a boolean"));
    return value.get<bool>();
}

Result<std::string> decode_text(const Json& value) {
    if (!value.is_string()) return Err(wrong_type(value, "a string"));
    return value.get<std::string>();
}

Result<Bytes> decode_bytes(const Json& value) {
    if (!value.is_array()) return Err(wrong_type(value, "a sequence"));
    Bytes bytes;
    bytes.reserve(value.size());
    for (const Json& element : value) {
        // A refused element ends the whole decode with its own reason, which doesn't say at which
        // index it stood; [1, 256] gives the reason for 256 and no bytes.
        bytes.push_back(TRY(decode_integer<std::uint8_t>(element, "u8")));
    }
    return bytes;
}

Result<std::vector<std::string>> decode_text_list(const Json& value) {
    if (!value.is_array()) return Err(wrong_type(value, "a sequence"));
    std::vector<std::string> texts;
    texts.reserve(value.size());
    for (const Json& element : value) {
        texts.push_back(TRY(decode_text(element)));
    }
    return texts;
}

Result<std::size_t> decode_choice(const Json& value, std::span<const std::string_view> choices) {
    // Points into `value`, either at the string itself or at the object's only key, so the name is
    // not copied.
    const std::string* name = nullptr;
    if (value.is_string()) {
        name = &value.get_ref<const std::string&>();
    } else if (value.is_object()) {
        // An empty object is refused here too, which makes the begin() calls below valid.
        if (value.size() != 1) return Err("invalid value: map, expected map with a single key");
        name = &value.begin().key();
    } else {
        return Err(wrong_type(value, "string or map"));
    }
    for (std::size_t i = 0; i < choices.size(); ++i) {
        if (choices[i] == *name) {
            // Looked at only once the key is known, so {"x": 1} with an unlisted "x" is reported
            // as an unknown variant, not as a wrong type.
            if (value.is_object() && !value.begin().value().is_null())
                return Err(wrong_type(value.begin().value(), "unit variant"));
            return i;
        }
    }
    std::string reason = "unknown variant `" + clip_quoted_input(*name) + "`, expected one of ";
    for (std::size_t i = 0; i < choices.size(); ++i) {
        if (i > 0) reason += ", ";
        reason += "`" + std::string(choices[i]) + "`";
    }
    return Err(reason);
}

}  // namespace korvane::commands
