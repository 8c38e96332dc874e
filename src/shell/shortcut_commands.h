// The shortcut commands of the settings pages: read and set the quick-add and tray shortcuts. No
// caller check: any page may call them. They run on the thread that delivers IPC (main).
#pragma once

#include "commands/fwd.h"

namespace korvane::shell {

// Adds get_quick_add_shortcut, get_tray_shortcut, set_quick_add_shortcut and set_tray_shortcut (all
// synchronous). The setters take `shortcut` (a text; null or absent removes the shortcut).
void register_shortcut_commands(commands::CommandTable& table);

}  // namespace korvane::shell
