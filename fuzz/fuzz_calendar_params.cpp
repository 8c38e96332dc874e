// Fuzzes calendar import's strict reading of its `params` text, which splits the page's object into its
// members to find a field named twice: any text is read without a crash, and a refusal names a field
// that the text does name twice, or is the record reader's own refusal of what came before it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "integrations/calendar_import.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto reason = korvane::integrations::repeated_calendar_field(text);
    if (!reason) return 0;
    static constexpr std::string_view kDuplicate = "duplicate field `";
    if (reason->starts_with(kDuplicate)) {
        const std::string_view field = std::string_view(*reason).substr(kDuplicate.size());
        if (field != "start`" && field != "end`" && field != "days`" && field != "calendarIds`") std::abort();
        // The name occurs twice as written.
        const std::string quoted = "\"" + std::string(field.substr(0, field.size() - 1)) + "\"";
        const std::size_t first = text.find(quoted);
        if (first == std::string_view::npos || text.find(quoted, first + 1) == std::string_view::npos)
            std::abort();
    }
    return 0;
}
