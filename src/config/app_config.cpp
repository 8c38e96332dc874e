#include "config/app_config.h"

#include "base/semver.h"
#include "config/access_table.h"
#include "korvane/build_config.h"

namespace korvane::config {

fw::AppConfig compiled_app_config() {
    fw::AppConfig config;
    config.identifier = build_config::kIdentifier;
    config.product_name = build_config::kProductName;
    config.version = build_config::kVersion;
    config.local_scheme = build_config::kLocalScheme;

    // The main window's template, never created by the framework on its own: the shell builds it
    // with the entry page of the current start-up phase in place of `url`, hidden until the start-up
    // gate shows it, and with a saved place and size where one is saved.
    fw::WindowConfig main;
    main.label = "main";
    main.url = fw::WebviewUrl::app("index.html");
    main.title = build_config::kProductName;
    main.width = 1280;
    main.height = 960;
    main.center = false;
    main.resizable = true;
    main.fullscreen = false;
    main.maximized = false;
    main.focused = true;
    main.visible = true;
    main.decorations = true;
    main.transparent = false;
    main.always_on_top = false;
    main.skip_taskbar = false;
    main.shadow = true;
    main.create = false;
    config.windows.push_back(main);
    return config;
}

std::vector<std::string> capability_references() {
    std::vector<std::string> names;
    for (const CapabilitySet& set : capability_sets())
        names.push_back(set.name);
    return names;
}

Json updater_settings() {
    Json settings = Json::object();
    settings["endpoints"] = Json::array({build_config::kUpdaterEndpoint});
    settings["pubkey"] = build_config::kUpdaterPublicKey;
    return settings;
}

Json plugin_settings() {
    Json settings = Json::object();
    settings["updater"] = updater_settings();
    return settings;
}

std::optional<std::string> content_security_policy() {
    return std::nullopt;
}

Result<fw::AppConfig> build_app_context(const fw::AppConfig& compiled) {
    if (Result<SemVer> version = parse_semver(compiled.version); !version) return Err(version.error());
    // The main window is built from the first template; a configuration without one cannot start.
    if (compiled.windows.empty()) return Err("the configuration defines no window");
    if (compiled.identifier.empty()) return Err("the configuration has no application identifier");
    // Resolved here, once, so that a capability set that does not resolve stops the start.
    if (Result<void> table = access_table_status(); !table) return Err(table.error());
    return compiled;
}

}  // namespace korvane::config
