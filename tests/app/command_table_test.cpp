// The assembled command table against the list of commands that docs/commands.md publishes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "app/command_table_assembly.h"
#include "commands/command_names.h"

namespace korvane::app {
namespace {

TEST(CommandTable, DocumentedListMatchesTheRegisteredCommands) {
    const commands::CommandTable table = assemble_command_table();
    std::set<std::string> registered;
    for (const auto& entry : table.entries()) {
        registered.insert(entry.name);
        const commands::CommandName* known = commands::find_command_name(entry.name);
        ASSERT_NE(known, nullptr) << entry.name;
        EXPECT_EQ(known->runs, entry.runs) << entry.name;
    }

    const char* root = std::getenv("KORVANE_SOURCE_DIR");
    ASSERT_NE(root, nullptr);
    std::ifstream file(std::string(root) + "/docs/commands.md");
    ASSERT_TRUE(file) << "docs/commands.md is missing";
    std::set<std::string> documented;
    // Table rows read "| `name` | sync |" or "| `name` | task |".
    for (std::string line; std::getline(file, line);) {
        if (line.rfind("| `", 0) != 0) continue;
        const std::size_t end = line.find('`', 3);
        if (end == std::string::npos) continue;
        const std::string rest = line.substr(end + 1);
        if (rest.rfind(" | sync |", 0) == 0 || rest.rfind(" | task |", 0) == 0)
            documented.insert(line.substr(3, end - 3));
    }
    std::string listing;
    for (const auto& entry : table.entries()) {
        listing +=
            "| `" + entry.name + "` | " + (entry.runs == commands::Runs::Sync ? "sync" : "task") + " |\n";
    }
    EXPECT_EQ(documented, registered) << "registered now:\n" << listing;
}

TEST(CommandTable, UnregisteredNamesAreOnlyProgramCommands) {
    const commands::CommandTable table = assemble_command_table();
    EXPECT_EQ(table.size() + table.missing().size(), commands::command_names().size());
}

}  // namespace
}  // namespace korvane::app
