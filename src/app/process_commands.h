// The process plugin's commands, "plugin:process|<command>": a page asks the application to exit
// (`exit`, with an integer `code`, 0 otherwise) or to start again (`restart`, never answered). The
// exit goes through the framework's exit request like every other, so `quitting` is set on the way
// out.
#pragma once

#include "commands/fwd.h"

namespace korvane::app {

void register_process_commands(commands::CommandTable& table);

}  // namespace korvane::app
