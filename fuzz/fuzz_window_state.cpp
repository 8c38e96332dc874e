// Fuzzes the reader of the window-state file with arbitrary file texts: it never fails, and the
// entries it keeps are written to a text that reads back as the same entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "framework/window_state_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto windows = korvane::fw::detail::parse_window_state_file(text);
    const auto again =
        korvane::fw::detail::parse_window_state_file(korvane::fw::detail::window_state_file_text(windows));
    if (again != windows) std::abort();
    return 0;
}
