// The plugins the framework itself provides to pages, beyond its own namespaces:
//   - "clipboard-manager": read_text (the clipboard's text) and read_image (a resource id of the
//     clipboard's image, read with "plugin:image|size" and "plugin:image|rgba" and released with
//     "plugin:resources|close");
//   - "opener": open_url (only a URL that an entry of the call's scope allows; without a scope,
//     none) and reveal_item_in_dir (an absolute path, or `paths` with one).
// Commands answer on the main thread.
#pragma once

#include "base/json.h"
#include "framework/app.h"

namespace korvane::fw {

PluginConfig clipboard_manager_plugin();
PluginConfig opener_plugin(Json settings);

}  // namespace korvane::fw
