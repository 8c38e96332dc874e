#include "desktop/missing_state.h"

#include <cstdlib>

#include "base/diagnostics.h"

namespace korvane::desktop {

void exit_for_missing_state(std::string_view state_name) {
    diag_line("state not managed: ", state_name, " must be registered with `.manage()` before it is used");
    // No unwinding: other threads may hold locks, and nothing here can be put right.
    std::_Exit(101);
}

}  // namespace korvane::desktop
