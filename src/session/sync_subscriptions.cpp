/*
 * Connects the page's subscribe and unsubscribe commands to the shared session registry and starts
 * a stream task for each admitted subscription. One abort handle ties the two together: it is
 * stored in the registry entry and given to the spawned task, and it later proves which entry a
 * finishing task may remove.
 */
#include "session/sync_subscriptions.h"

#include <utility>

#include "commands/command.h"
#include "commands/command_table.h"
#include "desktop/missing_state.h"
#include "session/http_state.h"
#include "session/sync_stream.h"

namespace korvane::session {

Result<void> desktop_sync_subscribe(const fw::App& app, const fw::WindowHandle& window,
                                    std::uint64_t generation, const std::string& subscription_id,
                                    const fw::Channel& channel) {
    // The probe and the id check come before admission, so a failure in either leaves no entry
    // behind and starts no task.
    RemoteIdentity identity = TRY(probe_remote_identity(app, window, generation));
    TRY(kSyncSessionRules.check_id(subscription_id));
    DesktopSyncState* state =
        TRY(desktop::managed_state<DesktopSyncState>(app, desktop::kDesktopStateUnavailable));

    const fw::AbortHandle task;
    return state->sessions().admit(
        subscription_id, SyncSubscription{{window.label(), generation}, app.clock().now(), task}, [&] {
            // The task can outlive this call, so it captures its values by copy. The identity is
            // moved in, which makes this start callback good for a single call.
            app.runtime().spawn_with(task, [app, window, identity = std::move(identity), subscription_id,
                                            channel, generation](fw::TaskContext& context) {
                run_sync_stream(app, window, identity, subscription_id, channel, generation,
                                context.abort_handle());
            });
        });
}

Result<void> desktop_sync_unsubscribe(const fw::App& app, const fw::WindowHandle& window,
                                      std::uint64_t generation, const std::string& subscription_id) {
    TRY(check_http_context(app, window, generation));
    DesktopSyncState* state =
        TRY(desktop::managed_state<DesktopSyncState>(app, desktop::kDesktopStateUnavailable));
    // The owner is the same pair of window label and generation that subscribe stored.
    return state->sessions().cancel(subscription_id, {window.label(), generation}, app.clock().now());
}

void cancel_all_sync_subscriptions(const fw::App& app) {
    if (DesktopSyncState* state = desktop::state_if_registered<DesktopSyncState>(app))
        state->sessions().cancel_all();
}

void remove_sync_subscription(const fw::App& app, const std::string& subscription_id,
                              const fw::AbortHandle& stream_task) {
    // A page may reuse an id after cancelling it, so a task that ends late could otherwise remove
    // its successor's entry. Finding nothing to take is normal, hence the discarded result.
    if (DesktopSyncState* state = desktop::state_if_registered<DesktopSyncState>(app))
        (void)state->sessions().take_if_current(subscription_id, stream_task);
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
