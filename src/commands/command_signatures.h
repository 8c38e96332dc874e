// The native commands as the pages see them, written out from the command table: the rows of
// docs/commands.md (the program's own commands) and docs/page-api.md (the framework's and plugins',
// and the granted ones this build does not serve), and the front end's TypeScript declarations of
// both (frontend/src/native/commands.d.ts).
// Each command's signature comes from its handler's declaration (command.h), so these texts are
// never edited by hand: tools/command-signatures prints them, scripts/gen-command-signatures writes
// them, and a test compares the checked-in files with them. Commands appear in the order they
// were added to the table (app/command_table_assembly.cpp). Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "commands/command_table.h"

namespace korvane::commands {

// The whole declaration file: a `Commands` interface that maps each registered command's name to
// { args; answer }, with a generated-file header.
std::string typescript_declarations(const CommandTable& table);

// `document` with its generated blocks written anew from the table: the block between
// "<!-- generated: commands -->" and "<!-- end generated: commands -->" (docs/commands.md) holds the
// program's own commands, the block "plugin-commands" (docs/page-api.md) the framework's and plugins'
// commands, each as a table (command | runs | arguments | answer), and the block
// "unserved-plugin-commands" (docs/page-api.md) the keys of `granted_keys` (the access table's, in
// key order) that the table does not serve, by plugin. Fails when the document has neither of the
// first two blocks or a block lacks its end marker.
Result<std::string> update_markdown(std::string_view document, const CommandTable& table,
                                    const std::vector<std::string>& granted_keys);

}  // namespace korvane::commands
