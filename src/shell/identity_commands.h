// The two commands through which a page takes part in an identity revocation
// (desktop/identity_broadcast.h): `desktop_identity_status` tells a page whether the identity is
// locked and under which epoch, `desktop_local_identity_flushed` records that the page has dropped
// it. They run on the thread that delivers IPC; `desktop_identity_status` holds the flush record,
// then reads the phase.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "commands/fwd.h"
#include "desktop/startup_state.h"
#include "framework/fwd.h"

namespace korvane::shell {

// Command bodies. {"locked": bool, "epoch": u64}, keys in this order.
Result<Json> desktop_identity_status(const fw::App& app, const fw::WindowHandle& window);
Result<void> desktop_local_identity_flushed(const fw::App& app, const fw::WindowHandle& window,
                                            uint64_t epoch);

// Adds desktop_identity_status and desktop_local_identity_flushed (both synchronous).
void register_identity_flush_commands(commands::CommandTable& table);

}  // namespace korvane::shell
