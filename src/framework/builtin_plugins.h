// The plugins the framework itself provides to pages, beyond its own namespaces:
//   - "clipboard-manager": read_text (the clipboard's text) and read_image (a resource id of the
//     clipboard's image, read with "plugin:image|size" and "plugin:image|rgba" and released with
//     "plugin:resources|close");
//   - "opener": open_url (only a URL that an entry of the call's scope allows; without a scope,
//     none) and reveal_item_in_dir (an absolute path, or `paths` with one), both a request of the
//     calling page under its window's rule for hand-overs (App::open_url), answered once the launch
//     is over.
// Their commands are registered in the command table (commands/framework_commands.h) with the
// bodies below; the plugins themselves are configuration records. Commands answer on the main
// thread, or, where they wait for the platform, from where its answer comes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "framework/app.h"

namespace korvane::fw {

PluginConfig clipboard_manager_plugin();
PluginConfig opener_plugin(Json settings);

// "plugin:clipboard-manager|read_text": `done` gets the clipboard's text as a JSON string literal
// (invalid UTF-8 replaced), or the refusal. Main thread; `done` runs on the main thread.
void read_clipboard_text(const App& app, std::function<void(Result<std::string>)> done);
// "plugin:clipboard-manager|read_image": `done` gets the id of a new image resource of the page
// `webview` shows, or the refusal.
void read_clipboard_image(const Webview& webview, std::function<void(Result<uint32_t>)> done);

// "plugin:opener|open_url": the system's handler opens `url` for the page `webview` shows, when an
// entry of the call's `scope` allows it. Opening with a program the page names (`with_program`) is
// not offered. `done` gets the refusal or the launch's outcome once, on any thread.
void open_url_in_scope(const Webview& webview, const Json& scope, const std::string& url, bool with_program,
                       OpenDone done);

}  // namespace korvane::fw
