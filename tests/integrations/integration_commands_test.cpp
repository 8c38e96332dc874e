// The commands of the notifications and integrations as the pages know them: every one of the
// program's twenty names of this area is registered, with its way of running, so none of them
// answers "Command … not found" any more.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "../app/program_commands.h"
#include "commands/command_table.h"
#include "integrations/ai_handoff_commands.h"
#include "integrations/app_intents_commands.h"
#include "integrations/calendar_import.h"
#include "integrations/notification_commands.h"

namespace korvane::integrations {
namespace {

bool is_integration_command(std::string_view name) {
    return name.starts_with("ai_handoff_") || name.starts_with("desktop_intents_") ||
           name == "import_apple_calendar" || name.find("notification") != std::string_view::npos;
}

TEST(IntegrationCommands, EveryNameOfTheAreaIsRegisteredWithItsWayOfRunning) {
    commands::CommandTable table;
    register_notification_commands(table);
    register_app_intent_commands(table);
    register_ai_handoff_commands(table);
    register_calendar_import_command(table);

    std::vector<std::string> names;
    for (const test::ProgramCommand& command : test::kProgramCommands) {
        if (!is_integration_command(command.name)) continue;
        names.emplace_back(command.name);
        const commands::CommandTable::Entry* entry = table.find(command.name);
        ASSERT_NE(entry, nullptr) << command.name << " is not registered";
        EXPECT_EQ(entry->runs, command.runs) << command.name;
    }
    EXPECT_EQ(names.size(), 20u);
    // Nothing else: the table holds exactly the area's names.
    EXPECT_EQ(table.size(), names.size());
    for (const commands::CommandTable::Entry& entry : table.entries())
        EXPECT_TRUE(is_integration_command(entry.name)) << entry.name;
}

}  // namespace
}  // namespace korvane::integrations
