// The assembled command table against what is published from it: docs/commands.md and the front
// end's TypeScript declarations are generated from the table and must not drift from it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "app/command_table_assembly.h"
#include "commands/command_names.h"
#include "commands/command_signatures.h"

namespace korvane::app {
namespace {

constexpr const char* kRegenerate = "run scripts/gen-command-signatures to regenerate it";

std::string read_source_file(const std::string& path) {
    const char* root = std::getenv("KORVANE_SOURCE_DIR");
    if (root == nullptr) {
        ADD_FAILURE() << "KORVANE_SOURCE_DIR is not set";
        return {};
    }
    std::ifstream file(std::string(root) + "/" + path, std::ios::binary);
    if (!file) {
        ADD_FAILURE() << path << " is missing; " << kRegenerate;
        return {};
    }
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(CommandTable, EveryEntryIsAProgramCommandWithItsWayOfRunningAndASignature) {
    const commands::CommandTable table = assemble_command_table();
    for (const auto& entry : table.entries()) {
        SCOPED_TRACE(entry.name);
        const commands::CommandName* known = commands::find_command_name(entry.name);
        ASSERT_NE(known, nullptr);
        EXPECT_EQ(known->runs, entry.runs);
        EXPECT_FALSE(entry.handler.signature.answer.empty());
        for (const commands::ArgumentSignature& argument : entry.handler.signature.arguments) {
            EXPECT_FALSE(argument.key.empty());
            EXPECT_FALSE(argument.type.empty()) << argument.key;
        }
    }
}

TEST(CommandTable, UnregisteredNamesAreOnlyProgramCommands) {
    const commands::CommandTable table = assemble_command_table();
    EXPECT_EQ(table.size() + table.missing().size(), commands::command_names().size());
}

TEST(CommandTable, DocumentedTableIsGeneratedFromTheRegisteredCommands) {
    const std::string document = read_source_file("docs/commands.md");
    Result<std::string> expected = commands::update_commands_markdown(document, assemble_command_table());
    ASSERT_TRUE(expected.has_value()) << expected.error();
    EXPECT_EQ(document, *expected) << "docs/commands.md differs from the command table; " << kRegenerate;
}

TEST(CommandTable, FrontEndDeclarationsAreGeneratedFromTheRegisteredCommands) {
    const std::string declarations = read_source_file("frontend/src/native/commands.d.ts");
    EXPECT_EQ(declarations, commands::typescript_declarations(assemble_command_table()))
        << "frontend/src/native/commands.d.ts differs from the command table; " << kRegenerate;
}

}  // namespace
}  // namespace korvane::app
