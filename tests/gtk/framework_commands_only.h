// The invoke handlers of the GTK backend's tests, which have no command table of their own: the
// framework's and its plugins' commands, and the program's notification commands. Built outside the
// unity batches: Xlib's macros (Bool among them) would break the command declarations it includes.
#pragma once

#include "framework/app.h"

namespace korvane::gtk {

fw::InvokeHandler framework_commands_only();
// For the application's invoke handler: the program's notification commands alone.
fw::InvokeHandler notification_commands_only();

}  // namespace korvane::gtk
