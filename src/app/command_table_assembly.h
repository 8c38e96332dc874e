// The program's command table: every command a page can call. Every subsystem adds the commands
// whose bodies it holds, the framework's and plugins' commands ("plugin:<name>|<command>") included.
// A name that no subsystem has added is not in the table and its call is answered
// "Command {name} not found" by the framework. Built once while the application is assembled;
// `updater` configures the updater's commands (the default serves signatures only, for the
// generator and tests).
#pragma once

#include "commands/command_table.h"
#include "updater/updater_plugin.h"

namespace korvane::app {

commands::CommandTable assemble_command_table(updater::UpdaterPluginOptions updater = {});

}  // namespace korvane::app
