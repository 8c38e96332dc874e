// DesktopSyncState and the page-facing sync commands: a page of the app's own origin subscribes to
// the service's sync events under an id of its choosing and a channel, and the native side runs one
// stream task per subscription (sync_stream.h) that pushes the events into that channel. Each
// subscription belongs to the window and page generation that made it; only they may cancel it.
//
// An unsubscribe can overtake its own subscribe (the subscribe waits for the identity probe first),
// so an unsubscribe of an id that is not live leaves a tombstone that makes the next subscribe of
// that id fail instead of starting a stream nobody wants. Tombstones are bounded (128) and age out
// after 60 seconds, measured on the application's clock; they are purged only when an unsubscribe
// is about to record a new one.
//
// Locks: the live map's lock before the cancelled map's lock; both together only in the two
// commands; no lock is held across a wait, and task handles are aborted after the lock is let go.
// A poisoned lock answers "DESKTOP_STATE_UNAVAILABLE" to the commands and is skipped by the sweep
// and by a stream's clean-up.
//
// Threads: `desktop_sync_subscribe` runs as a task of the runtime (the identity probe waits for the
// main thread); `desktop_sync_unsubscribe` on the thread that delivers IPC; the sweep from any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "base/guarded.h"
#include "base/result.h"
#include "commands/fwd.h"
#include "framework/abort.h"
#include "framework/app.h"
#include "framework/clock.h"
#include "framework/ipc.h"
#include "framework/window.h"

namespace korvane::session {

inline constexpr const char* kSyncIdInvalid = "DESKTOP_SYNC_ID_INVALID";
inline constexpr const char* kSyncCancelled = "DESKTOP_SYNC_CANCELLED";
inline constexpr const char* kSyncOwnerMismatch = "DESKTOP_SYNC_OWNER_MISMATCH";
inline constexpr const char* kSyncBusy = "DESKTOP_SYNC_BUSY";
inline constexpr const char* kSyncCancelBusy = "DESKTOP_SYNC_CANCEL_BUSY";

inline constexpr std::size_t kMaxSyncSubscriptions = 8;
inline constexpr std::size_t kMaxSyncTombstones = 128;
inline constexpr std::size_t kMaxSyncIdBytes = 100;
inline constexpr std::chrono::seconds kSyncTombstoneLifetime{60};

struct SyncSubscription {
    std::string owner_label;
    std::uint64_t generation = 0;
    // The running stream task. Its identity also tells the task's own entry from a newer
    // subscription that reuses the id.
    fw::AbortHandle stream_task;
};

// An unsubscribe of an id that was not live.
struct CancelTombstone {
    std::string owner_label;
    std::uint64_t generation = 0;
    fw::MonoTime recorded_at;
};

using SyncSubscriptionMap = std::map<std::string, SyncSubscription>;
using SyncTombstoneMap = std::map<std::string, CancelTombstone>;

// One per process, registered as managed state when the application is built.
class DesktopSyncState {
public:
    Guarded<SyncSubscriptionMap>& live() { return m_live; }
    Guarded<SyncTombstoneMap>& cancelled() { return m_cancelled; }

private:
    Guarded<SyncSubscriptionMap> m_live;
    Guarded<SyncTombstoneMap> m_cancelled;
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
