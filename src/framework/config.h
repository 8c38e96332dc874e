// The application configuration the framework is built with: product identity and the window
// templates. Compiled into the program by the configuration layer; the framework only reads it.
// Values; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "framework/types.h"

namespace korvane::fw {

// One window template. Sizes and positions are logical pixels.
struct WindowConfig {
    std::string label = "main";
    WebviewUrl url = WebviewUrl::app("index.html");
    std::string title;
    double width = 800;
    double height = 600;
    std::optional<double> x;
    std::optional<double> y;
    bool center = false;
    bool visible = true;
    bool focused = true;
    bool decorations = true;
    bool resizable = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool transparent = false;
    bool shadow = true;
    bool maximized = false;
    bool fullscreen = false;
    // Built by the framework when the event loop starts, before the set-up hook runs.
    bool create = false;
};

struct PackageInfo {
    std::string name;
    std::string version;
};

struct AppConfig {
    std::string identifier;    // "com.korvane.app": the name of the app's folders
    std::string product_name;  // package name
    std::string version;
    std::string local_scheme = "korvane";  // the app's own origin is "<local_scheme>://localhost"
    std::vector<WindowConfig> windows;
};

}  // namespace korvane::fw
