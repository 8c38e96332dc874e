// DesktopState: the core's managed state, what several subsystems read: the active service
// environment. Registered once, first of the states, while the application is built (the shell's own
// fields are in shell::ShellState); it lives until the process ends. Any thread.
#pragma once

#include <optional>

#include "base/guarded.h"
#include "desktop/service_environment.h"

namespace korvane::desktop {

struct DesktopState {
    // Unset until set-up stores the production default; nothing changes it afterwards.
    Guarded<std::optional<EnvironmentConfig>> active_environment;
};

}  // namespace korvane::desktop
