// The page API's web-process half: see page_api_extension.cpp and framework/gtk/page_call_protocol.h.
#pragma once

#include <webkit2/webkit-web-extension.h>

namespace korvane::gtk {

// Gives the page world of every main frame's new document `window.__KORVANE__`. Once, when the
// module starts.
void install_page_api();

}  // namespace korvane::gtk
