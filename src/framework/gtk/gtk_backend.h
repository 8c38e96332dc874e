// The GTK 3 + WebKitGTK backend of the framework: the only public entry of framework/gtk.
// Create it on the thread that will run the event loop (the main thread) and hand it to
// fw::Builder::build. GTK is initialised on the X11 backend by Backend::initialize.
#pragma once

#include <memory>

#include "framework/backend.h"

namespace korvane::gtk {

std::unique_ptr<fw::Backend> make_gtk_backend();

}  // namespace korvane::gtk
