// Fuzzes the accelerator parser with arbitrary shortcut texts: a text either parses or fails with a
// text, and a parsed shortcut's canonical text parses back to the same shortcut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "framework/shortcut.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    korvane::Result<korvane::fw::Shortcut> shortcut = korvane::fw::Shortcut::parse(text);
    if (!shortcut) {
        if (shortcut.error().empty()) std::abort();
        return 0;
    }
    korvane::Result<korvane::fw::Shortcut> again = korvane::fw::Shortcut::parse(shortcut->to_string());
    if (!again || *again != *shortcut || again->to_string() != shortcut->to_string()) std::abort();
    return 0;
}
