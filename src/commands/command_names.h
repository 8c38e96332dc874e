// The names of the program's 79 native commands and how each runs. The command table accepts only
// these names, each with its declared way of running, so a subsystem that registers a command under
// a misspelt name or as sync instead of task fails at start-up, and the application can check that
// every command has been registered. Constant data; any thread.
#pragma once

#include <span>
#include <string_view>

namespace korvane::commands {

enum class Runs { Sync, Task };

struct CommandName {
    std::string_view name;
    Runs runs;
};

// In the order of the command table: shell, server session, attachment transfer, offline data
// migration, notifications and integrations.
std::span<const CommandName> command_names();

// The entry for `name`, or nullptr.
const CommandName* find_command_name(std::string_view name);

}  // namespace korvane::commands
