#include "config/app_config.h"

#include "korvane/build_config.h"

namespace korvane::config {

fw::AppConfig compiled_app_config() {
    fw::AppConfig config;
    config.identifier = build_config::kIdentifier;
    config.product_name = build_config::kProductName;
    config.version = build_config::kVersion;
    config.local_scheme = build_config::kLocalScheme;

    // The main window's template. Its page and visibility are replaced when the shell builds it, so
    // that it opens hidden on the entry page of the current start-up phase; it is never created by
    // the framework on its own.
    fw::WindowConfig main;
    main.label = "main";
    main.url = fw::WebviewUrl::app("index.html");
    main.title = build_config::kProductName;
    main.width = 1280;
    main.height = 960;
    main.center = true;
    main.visible = false;
    main.create = false;
    config.windows.push_back(main);
    return config;
}

Result<fw::AppConfig> build_app_context(const fw::AppConfig& compiled) {
    // The main window is built from the first template; a configuration without one cannot start.
    if (compiled.windows.empty()) return Err("the configuration defines no window");
    if (compiled.identifier.empty()) return Err("the configuration has no application identifier");
    return compiled;
}

}  // namespace korvane::config
