#include "integrations/calendar_import.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_members.h"
#include "commands/command.h"
#include "commands/command_table.h"

namespace korvane::integrations {
namespace {

using commands::AppleCalendarImportParams;

constexpr std::string_view kParamsKey = "params";
constexpr std::array<std::string_view, 4> kFieldKeys = {"start", "end", "days", "calendarIds"};

// The index of the record's field named `key`, or none for a key the record skips.
std::optional<std::size_t> field_index(std::string_view key) {
    auto at = std::find(kFieldKeys.begin(), kFieldKeys.end(), key);
    if (at == kFieldKeys.end()) return std::nullopt;
    return static_cast<std::size_t>(at - kFieldKeys.begin());
}

// Only the page's own text can hold a repetition; a value already parsed has lost it.
std::optional<std::string> repeated_field_reason(const commands::JsonInput& value) {
    const std::optional<std::string_view> raw = value.raw();
    if (!raw || value.has_parsed()) return std::nullopt;
    return repeated_calendar_field(*raw);
}

// The `params` argument, read strictly (see the header).
struct StrictCalendarParams {
    using Value = AppleCalendarImportParams;
    static commands::ArgumentSignature describe() {
        return commands::param::Record<"params", AppleCalendarImportParams>::describe();
    }
    static Result<Value> read(const commands::Call& call) {
        const commands::JsonInput* value = TRY(call.args().required(kParamsKey));
        if (std::optional<std::string> reason = repeated_field_reason(*value))
            return Err(call.args().frame(kParamsKey, *reason));
        return call.args().record<AppleCalendarImportParams>(kParamsKey);
    }
};

}  // namespace

// The members are read in their order, as the record reader reads them: a bad value before the
// repeated name is what is reported.
std::optional<std::string> repeated_calendar_field(std::string_view params) {
    Result<RawObject> object = split_top_level_members(params);
    if (!object || object->kind != JsonKind::Object) return std::nullopt;
    // The members before the repetition, as an object text of their own (the field keys need no
    // escaping), so the record reader decides whether one of them is refused first.
    std::string before = "{";
    std::array<bool, kFieldKeys.size()> seen{};
    for (const RawMember& member : object->members) {
        const std::optional<std::size_t> field = field_index(member.key);
        if (!field) continue;
        if (seen[*field]) {
            before += "}";
            Result<AppleCalendarImportParams> earlier =
                commands::RecordReader<AppleCalendarImportParams>::read(
                    commands::JsonInput(std::string_view(before)));
            if (!earlier) return earlier.error();
            return "duplicate field `" + member.key + "`";
        }
        seen[*field] = true;
        if (before.size() > 1) before += ",";
        before += "\"" + member.key + "\":" + std::string(member.value);
    }
    return std::nullopt;
}

Result<void> import_apple_calendar(const AppleCalendarImportParams&) {
    return Err(kCalendarImportUnsupported);
}

void register_calendar_import_command(commands::CommandTable& table) {
    using commands::handler;
    using commands::Runs;
    table.add("import_apple_calendar", Runs::Task, handler<StrictCalendarParams>(import_apple_calendar));
}

}  // namespace korvane::integrations
