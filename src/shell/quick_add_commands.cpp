/*
 * Exposes the quick-add window's session functions as two page commands: a page can read the
 * number of the current showing and pass it back when hiding, so a late request cannot close a
 * newer showing.
 */
#include "shell/quick_add_commands.h"

#include "commands/command_table.h"
#include "desktop/window_labels.h"
#include "shell/main_window.h"
#include "shell/popovers.h"

namespace korvane::shell {

void hide_quick_add(const fw::App& app, std::optional<uint64_t> session) {
    hide_floating_window(app, desktop::kQuickAddWindowLabel, session);
}

std::optional<uint64_t> get_quick_add_session(const fw::App& app) {
    return quick_add_session(app);
}

void register_popover_commands(commands::CommandTable& table) {
    using namespace commands;
    using namespace commands::param;
    // A call without a session hides whichever showing is current.
    table.add("hide_quick_add", Runs::Sync, handler<App, OptionalU64<"session">>(hide_quick_add));
    table.add("get_quick_add_session", Runs::Sync, handler<App>(get_quick_add_session));
}

}  // namespace korvane::shell
