// What the benchmarks that run the program's engine in real windows share (gtk_ipc_bench,
// gtk_flood_bench): an application builder whose plugin commands are the framework's own (the page's
// event.listen is "plugin:event|listen"), with the framework's folders in `data`.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "commands/command_table.h"
#include "commands/framework_commands.h"
#include "framework/app.h"

namespace korvane::gtkbench {

inline fw::Builder program_builder(const std::string& data) {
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
    return builder;
}

}  // namespace korvane::gtkbench
