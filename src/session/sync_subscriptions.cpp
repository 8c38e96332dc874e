#include "session/sync_subscriptions.h"

#include <optional>
#include <utility>
#include <vector>

#include "commands/command.h"
#include "commands/command_table.h"
#include "desktop/missing_state.h"
#include "session/http_state.h"
#include "session/sync_stream.h"

namespace korvane::session {

namespace {

bool same_owner(const std::string& label, std::uint64_t generation, const std::string& other_label,
                std::uint64_t other_generation) {
    return generation == other_generation && label == other_label;
}

}  // namespace

Result<void> desktop_sync_subscribe(const fw::App& app, const fw::WindowHandle& window,
                                    std::uint64_t generation, const std::string& subscription_id,
                                    const fw::Channel& channel) {
    RemoteIdentity identity = TRY(probe_remote_identity(app, window, generation));
    if (subscription_id.empty() || subscription_id.size() > kMaxSyncIdBytes) return Err(kSyncIdInvalid);
    DesktopSyncState* state =
        TRY(desktop::managed_state<DesktopSyncState>(app, desktop::kDesktopStateUnavailable));

    const std::string label = window.label();
    return state->live().with_lock_or(
        desktop::kDesktopStateUnavailable, [&](SyncSubscriptionMap& live) -> Result<void> {
            TRY(state->cancelled().with_lock_or(
                desktop::kDesktopStateUnavailable, [&](SyncTombstoneMap& cancelled) -> Result<void> {
                    auto tombstone = cancelled.find(subscription_id);
                    if (tombstone == cancelled.end()) return {};
                    // Consumed either way, so it stops only this one subscribe.
                    const bool own = same_owner(tombstone->second.owner_label, tombstone->second.generation,
                                                label, generation);
                    cancelled.erase(tombstone);
                    return Err(own ? kSyncCancelled : kSyncOwnerMismatch);
                }));
            if (live.size() >= kMaxSyncSubscriptions || live.count(subscription_id) != 0)
                return Err(kSyncBusy);

            // Started and registered under one hold of the live lock: the task's own removal at its
            // end takes the same lock, so it always comes after the insert.
            const fw::AbortHandle task;
            app.runtime().spawn_with(task, [app, window, identity = std::move(identity), subscription_id,
                                            channel, generation](fw::TaskContext& context) {
                run_sync_stream(app, window, identity, subscription_id, channel, generation,
                                context.abort_handle());
            });
            live.emplace(subscription_id, SyncSubscription{label, generation, task});
            return {};
        });
}

Result<void> desktop_sync_unsubscribe(const fw::App& app, const fw::WindowHandle& window,
                                      std::uint64_t generation, const std::string& subscription_id) {
    TRY(check_http_context(app, window, generation));
    DesktopSyncState* state =
        TRY(desktop::managed_state<DesktopSyncState>(app, desktop::kDesktopStateUnavailable));

    const std::string label = window.label();
    std::optional<fw::AbortHandle> stopped;
    TRY(state->live().with_lock_or(
        desktop::kDesktopStateUnavailable, [&](SyncSubscriptionMap& live) -> Result<void> {
            if (auto entry = live.find(subscription_id); entry != live.end()) {
                if (!same_owner(entry->second.owner_label, entry->second.generation, label, generation)) {
                    return Err(kSyncOwnerMismatch);
                }
                stopped = entry->second.stream_task;
                live.erase(entry);
                return {};
            }
            // Not live: its subscribe may still be on the way (or its stream has ended).
            const fw::MonoTime now = app.clock().now();
            return state->cancelled().with_lock_or(
                desktop::kDesktopStateUnavailable, [&](SyncTombstoneMap& cancelled) -> Result<void> {
                    std::erase_if(cancelled, [&](const auto& item) {
                        return now - item.second.recorded_at >= kSyncTombstoneLifetime;
                    });
                    if (cancelled.size() >= kMaxSyncTombstones) return Err(kSyncCancelBusy);
                    cancelled.insert_or_assign(subscription_id, CancelTombstone{label, generation, now});
                    return {};
                });
        }));
    if (stopped) stopped->abort();
    return {};
}

void cancel_all_sync_subscriptions(const fw::App& app) {
    DesktopSyncState* state = desktop::state_if_registered<DesktopSyncState>(app);
    if (!state) return;
    std::vector<fw::AbortHandle> tasks;
    (void)state->live().with_lock([&](SyncSubscriptionMap& live) {
        for (auto& [id, subscription] : live)
            tasks.push_back(subscription.stream_task);
        live.clear();
    });
    (void)state->cancelled().with_lock([](SyncTombstoneMap& cancelled) { cancelled.clear(); });
    for (const fw::AbortHandle& task : tasks)
        task.abort();
}

void remove_sync_subscription(const fw::App& app, const std::string& subscription_id,
                              const fw::AbortHandle& stream_task) {
    DesktopSyncState* state = desktop::state_if_registered<DesktopSyncState>(app);
    if (!state) return;
    (void)state->live().with_lock([&](SyncSubscriptionMap& live) {
        auto entry = live.find(subscription_id);
        if (entry != live.end() && entry->second.stream_task == stream_task) live.erase(entry);
    });
}

void register_sync_commands(commands::CommandTable& table) {
    using namespace commands::param;
    table.add("desktop_sync_subscribe", commands::Runs::Task,
              commands::handler<App, Window, U64<"generation">, Text<"subscriptionId">, Channel<"channel">>(
                  desktop_sync_subscribe));
    table.add(
        "desktop_sync_unsubscribe", commands::Runs::Sync,
        commands::handler<App, Window, U64<"generation">, Text<"subscriptionId">>(desktop_sync_unsubscribe));
}

}  // namespace korvane::session
