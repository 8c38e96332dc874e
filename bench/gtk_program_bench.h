// What the benchmarks that run the program's engine in real windows share (gtk_ipc_bench,
// gtk_flood_bench): an application builder whose plugin commands are the framework's own (the page's
// event.listen is "plugin:event|listen"), with the framework's folders in `data`, the application's
// names, and this process's resident size.
#pragma once

#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "commands/command_table.h"
#include "commands/framework_commands.h"
#include "framework/app.h"

namespace korvane::gtkbench {

// This process's resident size, in MB.
inline double resident_megabytes() {
    long pages = 0;
    long resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

// The builder; the application it builds is kept in `app` once it is set up.
inline fw::Builder program_builder(const std::string& data, std::optional<fw::App>& app) {
    fw::Builder builder;
    commands::CommandTable framework_commands;
    commands::register_framework_commands(framework_commands);
    builder.plugin_commands(commands::Dispatcher(std::move(framework_commands)).invoke_handler());
    builder.environment([data](const std::string& name) -> std::optional<std::string> {
        if (name == "XDG_DATA_HOME" || name == "XDG_CONFIG_HOME" || name == "XDG_CACHE_HOME" ||
            name == "HOME")
            return data;
        return std::nullopt;
    });
    builder.setup([&app](fw::App& built) -> Result<void> {
        app = built;
        return {};
    });
    return builder;
}

// The application's names, `identifier` its own; its windows are the benchmark's.
inline fw::AppConfig program_config(const char* identifier) {
    fw::AppConfig config;
    config.identifier = identifier;
    config.product_name = "Korvane";
    config.version = "0.1.0";
    return config;
}

}  // namespace korvane::gtkbench
