// DesktopSyncState and the page-facing sync commands: a page of the app's own origin subscribes to
// the service's sync events under an id of its choosing and a channel, and the native side runs one
// stream task per subscription (sync_stream.h) that pushes the events into that channel. Each
// subscription belongs to the window and page generation that made it; only they may cancel it.
//
// An unsubscribe can overtake its own subscribe (the subscribe waits for the identity probe first),
// so an unsubscribe of an id that is not live leaves a tombstone that makes the next subscribe of
// that id fail instead of starting a stream nobody wants. At most 8 subscriptions live, with no age
// limit; at most 128 tombstones are kept for 60 seconds (desktop/owned_sessions.h says how, and how
// the locks are taken).
//
// Threads: `desktop_sync_subscribe` runs as a task of the runtime (the identity probe waits for the
// main thread); `desktop_sync_unsubscribe` on the thread that delivers IPC; the sweep from any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "commands/fwd.h"
#include "desktop/owned_sessions.h"
#include "framework/abort.h"
#include "framework/app.h"
#include "framework/ipc.h"
#include "framework/window.h"

namespace korvane::session {

inline constexpr const char* kSyncIdInvalid = "DESKTOP_SYNC_ID_INVALID";
inline constexpr const char* kSyncCancelled = "DESKTOP_SYNC_CANCELLED";
inline constexpr const char* kSyncOwnerMismatch = "DESKTOP_SYNC_OWNER_MISMATCH";
inline constexpr const char* kSyncBusy = "DESKTOP_SYNC_BUSY";
inline constexpr const char* kSyncCancelBusy = "DESKTOP_SYNC_CANCEL_BUSY";

inline constexpr desktop::SessionRules kSyncSessionRules{.max_live = 8,
                                                         .max_age = std::nullopt,
                                                         .max_tombstones = 128,
                                                         .tombstone_lifetime = std::chrono::seconds(60),
                                                         .max_id_bytes = 100,
                                                         .id_invalid = kSyncIdInvalid,
                                                         .cancelled = kSyncCancelled,
                                                         .owner_mismatch = kSyncOwnerMismatch,
                                                         .busy = kSyncBusy,
                                                         .not_found = nullptr,
                                                         .cancel_busy = kSyncCancelBusy};

// A subscription holds nothing but what every session does; its task is the stream's.
using SyncSubscription = desktop::OwnedSession;
using SyncSubscriptions = desktop::OwnedSessions<SyncSubscription>;

// One per process, registered as managed state when the application is built.
class DesktopSyncState {
public:
    DesktopSyncState() : m_sessions(kSyncSessionRules) {}

    SyncSubscriptions& sessions() { return m_sessions; }

private:
    SyncSubscriptions m_sessions;
};

// Probes the caller's remote identity, then registers the id and starts its stream task. The
// stream's outcome reaches the page only through `channel`.
Result<void> desktop_sync_subscribe(const fw::App& app, const fw::WindowHandle& window,
                                    std::uint64_t generation, const std::string& subscription_id,
                                    const fw::Channel& channel);

// Stops the caller's own live subscription, or leaves a tombstone for an id that is not live.
Result<void> desktop_sync_unsubscribe(const fw::App& app, const fw::WindowHandle& window,
                                      std::uint64_t generation, const std::string& subscription_id);

// Part of the identity sweep: stops every live stream and forgets every tombstone. Never fails.
void cancel_all_sync_subscriptions(const fw::App& app);

// A stream task's clean-up at its end: removes the entry under `subscription_id` only when it is
// still the one of `stream_task`.
void remove_sync_subscription(const fw::App& app, const std::string& subscription_id,
                              const fw::AbortHandle& stream_task);

// Adds desktop_sync_subscribe (task) and desktop_sync_unsubscribe (sync).
void register_sync_commands(commands::CommandTable& table);

}  // namespace korvane::session
