// The assembled command table against the program's expected commands and what is published from
// it: docs/commands.md, the table of docs/page-api.md and the front end's TypeScript declarations are
// generated from the table and must not drift from it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "app/command_table_assembly.h"
#include "commands/command_signatures.h"
#include "config/access_table.h"
#include "program_commands.h"

namespace korvane::app {
namespace {

// Ends the failure messages for a missing file and for one that differs, since the same script
// mends both.
constexpr const char* kRegenerate = "run scripts/gen-command-signatures to regenerate it";

// Reads a file by its path below KORVANE_SOURCE_DIR. A failure is recorded without ending the
// test, because gtest's ASSERT macros cannot return from a function with a result; the caller goes
// on with an empty text.
std::string read_source_file(const std::string& path) {
    const char* root = std::getenv("KORVANE_SOURCE_DIR");
    if (root == nullptr) {
        ADD_FAILURE() << "KORVANE_SOURCE_DIR is not set";
        return {};
    }
    // Binary mode keeps line endings as they are, so the comparisons are byte for byte.
    std::ifstream file(std::string(root) + "/" + path, std::ios::binary);
    if (!file) {
        ADD_FAILURE() << path << " is missing; " << kRegenerate;
        return {};
    }
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Returns null for an unknown name, which callers must check before reading `runs`.
const test::ProgramCommand* expected_command(std::string_view name) {
    for (const test::ProgramCommand& command : test::kProgramCommands) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

// Which lengths occur among the names is the names' own business (the expected set pins each name);
// the rule every name keeps is this.
bool is_command_name(std::string_view name) {
    // The length test comes first so that front() and back() are not called on an empty name. For
    // example "desktop_get_environment", 23 bytes, passes, while "open_settings" with 13 is too
    // short.
    if (name.size() < 14 || name.size() > 39 || name.front() == '_' || name.back() == '_') return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        // Looking one byte back is in range: a name starting with an underscore was refused above,
        // so `i` is at least 1 when `c` is one.
        if (c == '_' && name[i - 1] == '_') return false;
        if (c != '_' && !(c >= 'a' && c <= 'z') && !(c >= '0' && c <= '9')) return false;
    }
    return true;
}

// Checks from the table towards the expected list. Plugin commands are not in that list, so they
// skip the lookup but still need a complete signature.
TEST(CommandTable, EveryEntryIsAProgramCommandWithItsWayOfRunningAndASignature) {
    const commands::CommandTable table = assemble_command_table();
    for (const auto& entry : table.entries()) {
        SCOPED_TRACE(entry.name);
        if (!commands::is_plugin_key(entry.name)) {
            const test::ProgramCommand* known = expected_command(entry.name);
            ASSERT_NE(known, nullptr) << "not one of the program's commands";
            EXPECT_EQ(known->runs, entry.runs);
        }
        EXPECT_FALSE(entry.handler.signature.answer.empty());
        for (const commands::ArgumentSignature& argument : entry.handler.signature.arguments) {
            EXPECT_FALSE(argument.key.empty());
            EXPECT_FALSE(argument.type.empty()) << argument.key;
        }
    }
}

// Checks the other way round, from the expected list to the table. The count at the end also
// catches an additional entry that finding each name would miss: a command entered twice would
// give 80 against 79.
TEST(CommandTable, EveryProgramCommandIsRegisteredWithItsWayOfRunning) {
    const commands::CommandTable table = assemble_command_table();
    std::size_t own = 0;
    for (const auto& entry : table.entries()) {
        if (!commands::is_plugin_key(entry.name)) ++own;
    }
    for (const test::ProgramCommand& command : test::kProgramCommands) {
        const commands::CommandTable::Entry* entry = table.find(command.name);
        ASSERT_NE(entry, nullptr) << command.name << " is not registered";
        EXPECT_EQ(entry->runs, command.runs) << command.name;
    }
    EXPECT_EQ(own, test::kProgramCommands.size());
}

// Checks the expected list itself, which the two tests above rely on. A set drops duplicates, so
// equal sizes mean that each name occurs once. Adding or removing a command means changing the
// total here, and the 18 as well if it runs as a Task.
TEST(CommandTable, DeclaresTheProgramsCommands) {
    std::set<std::string_view> names;
    int tasks = 0;
    for (const test::ProgramCommand& command : test::kProgramCommands) {
        names.insert(command.name);
        if (command.runs == commands::Runs::Task) ++tasks;
        EXPECT_TRUE(is_command_name(command.name))
            << command.name << ": a command's name is words of lower-case ASCII letters and digits joined by "
            << "underscores, 14 to 39 bytes long";
    }
    EXPECT_EQ(names.size(), test::kProgramCommands.size());
    EXPECT_EQ(names.size(), 79u);
    EXPECT_EQ(tasks, 18);
}

TEST(CommandTable, DocumentedTablesAreGeneratedFromTheRegisteredCommands) {
    const commands::CommandTable table = assemble_command_table();
    for (const char* path : {"docs/commands.md", "docs/page-api.md"}) {
        SCOPED_TRACE(path);
        const std::string document = read_source_file(path);
        // The document is its own input, so the comparison below asks whether updating it again
        // would change anything.
        Result<std::string> expected =
            commands::update_markdown(document, table, config::access_table().keys());
        // Stops before the missing result is read; this leaves the whole test, so a later document
        // is not compared.
        ASSERT_TRUE(expected.has_value()) << expected.error();
        EXPECT_EQ(document, *expected) << path << " differs from the command table; " << kRegenerate;
    }
}

// Here the whole file is generated, so it is compared with fresh output directly; an edit by hand
// anywhere in it fails.
TEST(CommandTable, FrontEndDeclarationsAreGeneratedFromTheRegisteredCommands) {
    const std::string declarations = read_source_file("frontend/src/native/commands.d.ts");
    EXPECT_EQ(declarations, commands::typescript_declarations(assemble_command_table()))
        << "frontend/src/native/commands.d.ts differs from the command table; " << kRegenerate;
}

}  // namespace
}  // namespace korvane::app
