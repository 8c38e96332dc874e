/*
 * Each function fills a fresh command table from one registration call and returns the invoke
 * handler of a dispatcher that takes the table over.
 */
#include "gtk/framework_commands_only.h"

#include <utility>

#include "commands/command_table.h"
#include "commands/framework_commands.h"
#include "integrations/notification_commands.h"

namespace korvane::gtk {

fw::InvokeHandler framework_commands_only() {
    commands::CommandTable table;
    commands::register_framework_commands(table);
    // The dispatcher is a temporary gone after this statement, so the returned handler must not
    // depend on its lifetime.
    return commands::Dispatcher(std::move(table)).invoke_handler();
}

fw::InvokeHandler notification_commands_only() {
    commands::CommandTable table;
    // Register before the move below, which gives the table away.
    integrations::register_notification_commands(table);
    return commands::Dispatcher(std::move(table)).invoke_handler();
}

}  // namespace korvane::gtk
