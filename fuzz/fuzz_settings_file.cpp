// Fuzzes the strict reader of the settings file with arbitrary file texts: whatever it accepts is
// written back by the encoder to a text that reads as the same settings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/settings_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using korvane::shell::DesktopSettings;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    korvane::Result<DesktopSettings> settings = korvane::shell::decode_desktop_settings(text);
    if (!settings) return 0;
    korvane::Result<DesktopSettings> again =
        korvane::shell::decode_desktop_settings(korvane::shell::encode_desktop_settings(*settings));
    if (!again || *again != *settings) std::abort();
    return 0;
}
