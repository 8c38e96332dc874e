// The program's command table: every subsystem adds the commands whose bodies it holds. A name that
// no subsystem has added is not in the table and its call is answered "Command {name} not found" by
// the framework. Built once while the application is assembled.
#pragma once

#include "commands/command_table.h"

namespace korvane::app {

commands::CommandTable assemble_command_table();

}  // namespace korvane::app
