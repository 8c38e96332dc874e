// Fuzzes the first instance's reading of what arrives on the single-instance socket: any bytes are
// read or refused without a crash or a descent with their depth, a message nested deeper than the
// limit is refused, and what is read writes back as a message that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/input_limits.h"
#include "framework/instance_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvane;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto message = fw::parse_instance_message(text);
    if (!message) return 0;
    if (!json_depth_within(text)) std::abort();
    const auto again = fw::parse_instance_message(fw::instance_message_text(message->args, message->cwd));
    if (!again || again->args != message->args || again->cwd != message->cwd) std::abort();
    return 0;
}
