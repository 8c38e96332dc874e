// The framework's own commands and those of its built-in plugins, as pages call them
// ("plugin:<name>|<command>"): event listen, unlisten, emit and emit_to; window hide; app name,
// version and identifier; image size and rgba; resources close; clipboard-manager read_text and
// read_image; opener open_url and reveal_item_in_dir. Their bodies are the framework's
// (framework/core_commands.h, framework/builtin_plugins.h); this registers them in the command table
// under their full keys with the arguments they read. Calls reach them only after the access check.
#pragma once

#include "commands/fwd.h"

namespace korvane::commands {

void register_framework_commands(CommandTable& table);

}  // namespace korvane::commands
