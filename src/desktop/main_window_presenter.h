// Bringing the main window to the front from a subsystem that sits beside the shell. The main window
// is the shell's; the migration control page needs it shown once the migration is left. So the shell
// supplies the operation (`shell::show_main_window`), the application registers it once at assembly,
// and the migration reaches it here without depending on the shell.
//
// Any thread; the registered operation runs window work on the main thread through the framework.
// With nothing registered the call does nothing: there is then no main window to bring forward.
#pragma once

#include <functional>

#include "framework/fwd.h"

namespace korvane::desktop {

using MainWindowPresenter = std::function<void(const fw::App&)>;

// Registers `present` with the application being built (once; a second registration keeps the first).
void register_main_window_presenter(fw::Builder& builder, MainWindowPresenter present);

// Shows the main window through the registered operation (it rebuilds the window when missing).
void show_main_window(const fw::App& app);

}  // namespace korvane::desktop
