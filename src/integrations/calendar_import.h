// The calendar import command. A page asks to import the events of a date range from the system
// calendar; this platform has none to read, so once its argument record has been read and checked
// the command always answers the same sentence, and it reads and writes nothing.
//
// The record is read strictly: beyond the command surface's reading of `AppleCalendarImportParams`,
// a field named twice inside `params` is refused as invalid arguments instead of taking one of the
// values. The command runs as a task of the runtime, which reads the argument there; it has no
// caller check.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "commands/argument_records.h"
#include "commands/fwd.h"

namespace korvane::integrations {

inline constexpr const char* kCalendarImportUnsupported = "Apple Calendar import is only available on macOS.";

// The refusal of a `params` text (as the page wrote it) that names one of the record's fields twice:
// the record reader's refusal of the members before the repetition when it has one, else
// "duplicate field `name`"; none when no field is named twice or the text is not a JSON object.
std::optional<std::string> repeated_calendar_field(std::string_view params);

// The body once `params` has been read: always kCalendarImportUnsupported.
Result<void> import_apple_calendar(const commands::AppleCalendarImportParams& params);

void register_calendar_import_command(commands::CommandTable& table);

}  // namespace korvane::integrations
