// The byte payload of a page's message (docs/page-api.md, "Wire format"): the page's btoa writes the
// bytes as standard Base64 with padding, and the native side reads exactly that form back. Pure
// functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace korvane::fw {

// The bytes `base64` stands for, or none when it is anything but standard Base64 with padding: a
// length that is not a multiple of four, a character outside A-Z, a-z, 0-9, "+" and "/", a "=" other
// than one or two at the very end, or bits set past the last byte (no encoder writes those, and
// accepting them would let two texts stand for the same bytes). One linear pass.
std::optional<std::vector<std::uint8_t>> decode_page_bytes(std::string_view base64);

}  // namespace korvane::fw
