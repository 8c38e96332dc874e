// The invoke handler of an application whose only commands are the framework's and its plugins'
// (the GTK backend's tests, which have no command table of their own). Built outside the unity
// batches: Xlib's macros (Bool among them) would break the command declarations it includes.
#pragma once

#include "framework/app.h"

namespace korvane::gtk {

fw::InvokeHandler framework_commands_only();

}  // namespace korvane::gtk
