// What ties the program's windows to its desktop entry (data/korvane.desktop.in): every window shows
// the program's icon (data/korvane-icon.svg, rendered at build time and carried inside the program,
// so an uninstalled or copied program shows it too), and carries the X window class that the entry
// names as StartupWMClass (the product name).
//
// Main thread; once GTK is initialised and before the first window is made.
#pragma once

namespace korvane::gtk {

// The X window class of every window: the product name.
const char* program_window_class();

// Sets the default icon list of every window and the windows' class.
void set_program_window_identity();

}  // namespace korvane::gtk
