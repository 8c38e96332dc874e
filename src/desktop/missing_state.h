// The end of the process when a managed state that the application always registers is missing.
// That cannot happen after the application's construction; reaching it means the program itself is
// broken, so it ends the way any unrecoverable failure does: one line on stderr and exit code 101.
// Any thread.
#pragma once

#include <string_view>

namespace korvane::shell {

[[noreturn]] void exit_for_missing_state(std::string_view state_name);

}  // namespace korvane::shell
