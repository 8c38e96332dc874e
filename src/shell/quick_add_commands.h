// The pop-over commands a page may call: hiding the quick-add window for its showing, and reading the
// number of the current showing. Neither has a caller check: any page may call them. They run on the
// thread that delivers IPC (main); the hiding is carried out on the main thread.
#pragma once

#include <cstdint>
#include <optional>

#include "commands/fwd.h"
#include "framework/fwd.h"

namespace korvane::shell {

// Hides the quick-add window when `session` is absent or names the current showing and the window
// is visible and focused. Always succeeds (null), whether or not anything was hidden.
void hide_quick_add(const fw::App& app, std::optional<uint64_t> session);

// The current showing's number of the quick-add window, or none.
std::optional<uint64_t> get_quick_add_session(const fw::App& app);

// Adds hide_quick_add and get_quick_add_session (both synchronous).
void register_popover_commands(commands::CommandTable& table);

}  // namespace korvane::shell
