// The start the migration's source window needs and no start of the shipped program makes: a cold
// start that may fall back to the remote pages.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "desktop/startup_phase.h"
#include "desktop/startup_state.h"
#include "desktop/startup_status.h"

namespace korvane::migration::testing {

inline void allow_cold_start_fallback(desktop::DesktopStartupState& state) {
    ASSERT_TRUE(
        state.phase.with_lock([](desktop::StartupPhase& phase) { phase = desktop::StartupPhase::ColdStart; })
            .has_value());
    ASSERT_TRUE(
        state.startup_status.with_lock([](desktop::StartupStatus& status) { status.fallback_allowed = true; })
            .has_value());
}

inline std::string startup_status_message(desktop::DesktopStartupState& state) {
    return *state.startup_status.with_lock(
        [](const desktop::StartupStatus& status) { return status.status_message; });
}

}  // namespace korvane::migration::testing
