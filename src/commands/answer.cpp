/*
 * Writes bytes as JSON array text by delegating to encode_byte_array.
 */
#include "commands/answer.h"

#include "base/json_bytes.h"

namespace korvane::commands {

std::string encode_bytes(std::span<const std::uint8_t> bytes) {
    return encode_byte_array(bytes);
}

}  // namespace korvane::commands
