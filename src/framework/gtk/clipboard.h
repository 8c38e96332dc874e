// The system clipboard (GDK's CLIPBOARD selection), read asynchronously on the main thread: the
// callback runs once, later, from the main loop.
#pragma once

#include "framework/backend.h"

namespace korvane::gtk {

void read_clipboard_text(fw::Backend::ClipboardTextDone done);
// The image as RGBA rows; an image above `max_bytes` of RGBA is refused before it is converted.
void read_clipboard_image(fw::Backend::ClipboardImageDone done, std::size_t max_bytes);

}  // namespace korvane::gtk
