// command-signatures typescript          prints frontend/src/native/commands.d.ts
// command-signatures markdown < doc.md    prints docs/commands.md or docs/page-api.md with its
//                                         generated blocks renewed
// Both come from the command table the application assembles (and the list of granted commands this
// build does not serve, from the access table too); scripts/gen-command-signatures writes them into
// the tree.
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "app/command_table_assembly.h"
#include "commands/command_signatures.h"
#include "config/access_table.h"

int main(int argc, char** argv) {
    using namespace korvane;
    const std::string_view mode = argc == 2 ? argv[1] : "";
    const commands::CommandTable table = app::assemble_command_table();
    if (mode == "typescript") {
        std::cout << commands::typescript_declarations(table);
        return 0;
    }
    if (mode == "markdown") {
        const std::string document{std::istreambuf_iterator<char>(std::cin),
                                   std::istreambuf_iterator<char>()};
        Result<std::string> updated =
            commands::update_markdown(document, table, config::access_table().keys());
        if (!updated) {
            std::cerr << updated.error() << "\n";
            return 1;
        }
        std::cout << *updated;
        return 0;
    }
    std::cerr << "usage: command-signatures typescript | markdown < docs/commands.md (or docs/page-api.md)\n";
    return 2;
}
