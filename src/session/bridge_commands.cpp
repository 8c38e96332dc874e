/*
 * Starts, awaits and cancels page requests, matched by id through the shared HttpStateData.
 * desktop_http_request admits a request under the lock, starts its task, blocks on a channel until
 * an outcome arrives or the wait is ended, then removes its entry. desktop_http_cancel looks up
 * the same id: a running request is taken out and aborted, otherwise the cancel is remembered, and
 * the next request with that id meets it first. An owner is a window label with a generation, and
 * a cancel for another owner's running request is refused.
 */
#include "session/bridge_commands.h"

#include <memory>
#include <optional>

#include "commands/command.h"
#include "commands/command_table.h"
#include "desktop/missing_state.h"
#include "desktop/owned_sessions.h"
#include "session/bridge_request.h"
#include "session/bridge_rules.h"
#include "session/cookie_diagnostics.h"
#include "session/cookie_write_back.h"
#include "session/http_state.h"

namespace korvane::session {

Result<commands::JsonText> desktop_http_request(const fw::App& app, const fw::WindowHandle& window,
                                                commands::DesktopHttpRequest request, fw::TaskContext& task) {
    TRY(check_http_context(app, window, request.generation));
    if (request.request_id.empty() || request.request_id.size() > kMaxRequestIdBytes)
        return Err(kRequestIdInvalid);
    DesktopHttpState* state =
        TRY(desktop::managed_state<DesktopHttpState>(app, desktop::kDesktopStateUnavailable));

    // Copied because the request is moved into shared_request below, while the id is still needed
    // for the lookups.
    const std::string request_id = request.request_id;
    const RequestOwner owner{window.label(), request.generation};
    auto answers = std::make_shared<AnswerChannel>(1);
    // Aborting the request's task, by whoever, wakes this command with a closed channel.
    const fw::AbortHandle handle;
    // Set before the handle is registered, so no cancel can reach the handle while the wait has no
    // wake-up.
    handle.on_abort([answers] { answers->close(); });
    // The task is its only user once started; it takes the request (and its body) over.
    auto shared_request = std::make_shared<commands::DesktopHttpRequest>(std::move(request));

    TRY(state->data().with_lock_or(
        desktop::kDesktopStateUnavailable, [&](HttpStateData& data) -> Result<void> {
            // A remembered cancel is used up by the first request with its id, whoever sends it.
            // After owner A cancels "r1", a request "r1" from A answers kRequestAborted and one
            // from B kRequestOwnerMismatch; neither starts a task.
            if (auto remembered = data.cancelled.find(request_id); remembered != data.cancelled.end()) {
                const bool same_owner = remembered->second == owner;
                data.cancelled.erase(remembered);
                return Err(same_owner ? kRequestAborted : kRequestOwnerMismatch);
            }
            // Refusing a duplicate id here also guarantees that the emplace below inserts;
            // otherwise it would keep the old entry, and the new task could not be cancelled by
            // its id.
            if (data.in_flight.size() >= kMaxInFlightRequests || data.in_flight.count(request_id) != 0) {
                return Err(kRequestBusy);
            }
            // Started and registered under one hold, so a cancel or reset that follows finds it.
            app.runtime().spawn_with(
                handle, [app, window, shared_request, answers, handle](fw::TaskContext&) {
                    bridge_request_task(app, window, std::move(*shared_request), answers, handle);
                });
            data.in_flight.emplace(request_id, InFlightRequest{owner, handle});
            return {};
        }));

    fw::Received<BridgeOutcome> received = answers->receive(&task.abort_handle());
    // Here the command's own task was aborted; the request runs as a separate task and has to be
    // told to stop.
    if (received.status == fw::ChannelStatus::Aborted) handle.abort();

    // Only this request's own entry goes: after a cancel, a newer request may hold the same id.
    (void)state->data().with_lock([&](HttpStateData& data) {
        auto entry = data.in_flight.find(request_id);
        if (entry != data.in_flight.end() && entry->second.task == handle) data.in_flight.erase(entry);
    });

    // A cancelled request sends no outcome, so a closed channel reads as aborted. An outcome that
    // did arrive may still hold the request's own error, which is passed on below.
    if (received.status != fw::ChannelStatus::Ok || !received.value) return Err(kRequestAborted);
    BridgeOutcome& outcome = *received.value;
    if (!outcome) return Err(outcome.error());
    return commands::JsonText{serialize_bridge_response(*outcome)};
}

Result<void> desktop_http_cancel(const fw::App& app, const fw::WindowHandle& window,
                                 const std::string& request_id, std::uint64_t generation) {
    TRY(check_http_context(app, window, generation));
    DesktopHttpState* state =
        TRY(desktop::managed_state<DesktopHttpState>(app, desktop::kDesktopStateUnavailable));
    const RequestOwner owner{window.label(), generation};
    std::optional<fw::AbortHandle> running;
    TRY(state->data().with_lock_or(
        desktop::kDesktopStateUnavailable, [&](HttpStateData& data) -> Result<void> {
            if (auto entry = data.in_flight.find(request_id); entry != data.in_flight.end()) {
                if (entry->second.owner != owner) return Err(kRequestOwnerMismatch);
                // Copied out before the erase destroys the stored handle. The abort waits until
                // the lock is released, since the command it wakes takes the same lock to remove
                // its entry.
                running = entry->second.task;
                data.in_flight.erase(entry);
                return {};
            }
            // The request has not arrived yet (or has ended): remember the cancel for it.
            if (data.cancelled.size() >= kMaxCancelledRequests) return Err(desktop::kCancelBusy);
            // Another cancel for the same id replaces the remembered owner instead of adding an
            // entry.
            data.cancelled.insert_or_assign(request_id, owner);
            return {};
        }));
    if (running) running->abort();
    return {};
}

// The tags in each handler list follow the parameter order of the function. The request command
// waits for its outcome and so runs as a task; the cancel only updates the bookkeeping and
// signals, without waiting for the request to end.
void register_bridge_commands(commands::CommandTable& table) {
    using namespace commands::param;
    table.add("desktop_http_request", commands::Runs::Task,
              commands::handler<App, Window, Record<"request", commands::DesktopHttpRequest>, Task>(
                  commands::answers(kBridgeResponseTypeScript), desktop_http_request));
    table.add("desktop_http_cancel", commands::Runs::Sync,
              commands::handler<App, Window, Text<"requestId">, U64<"generation">>(desktop_http_cancel));
    table.add("get_session_cookie_diagnostics", commands::Runs::Task,
              commands::handler<App>(commands::answers(kSessionCookieDiagnosticsTypeScript),
                                     get_session_cookie_diagnostics));
}

}  // namespace korvane::session
