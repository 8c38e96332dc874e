/*
 * Connects a page's begin, read and cancel calls to a worker task that fetches one attachment.
 * Begin registers a session and starts the worker, then waits for its first report. Each read
 * sends the worker a fresh reply channel and waits there for one piece. The session list is shared
 * by the commands, and the worker's abort handle ties session, task and waiting calls together, so
 * one abort ends them all. Reads work only after a begin has registered the id.
 */
#include "transfer/download_commands.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "commands/command.h"
#include "commands/command_table.h"
#include "desktop/http_context.h"
#include "desktop/missing_state.h"
#include "transfer/download_state.h"
#include "transfer/storage_checks.h"

namespace korvane::transfer {

namespace {

// What a read needs of its session once the lock is let go.
struct ReadTarget {
    // A copy, so the worker's request channel stays open during this read even if the session is
    // dropped meanwhile.
    PieceRequestSender requests;
    // Wakes the read when the worker is aborted, and tells `take_if_current` which session the
    // read used.
    fw::AbortHandle worker;
};

}  // namespace

Result<DownloadInfo> desktop_attachment_begin(const fw::App& app, const fw::WindowHandle& window,
                                              std::uint64_t generation, const std::string& download_id,
                                              const std::string& storage_key) {
    // Comes first because the key check needs the probed owner id.
    desktop::RemoteIdentity identity = TRY(desktop::probe_remote_identity(app, window, generation));
    TRY(check_storage_key(storage_key, identity.owner_id));
    TRY(kDownloadSessionRules.check_id(download_id));
    DesktopDownloadState* state =
        TRY(desktop::managed_state<DesktopDownloadState>(app, desktop::kDesktopStateUnavailable));
    DownloadSessions& sessions = state->sessions();

    // The worker, prepared before the locks are taken; dropped unstarted, its channels close.
    auto [status_sender, status_receiver] = make_channel<DownloadStatus>();
    // A read asks for a piece by sending the end on which it wants the answer, so replies to
    // concurrent reads cannot mix.
    auto [request_sender, request_receiver] = make_channel<PieceReplySender>();
    // The request receiver is move-only; holding the inputs by shared pointer keeps the task's
    // closure copyable.
    auto inputs = std::make_shared<DownloadWorkerInputs>(
        DownloadWorkerInputs{app, window, std::move(identity), storage_key, generation, state->net(),
                             state->client_factory(), std::move(status_sender), std::move(request_receiver)});

    const fw::AbortHandle worker;
    TRY(sessions.admit(
        download_id,
        DownloadSession{{{window.label(), generation}, app.clock().now(), worker}, request_sender}, [&] {
            app.runtime().spawn_with(worker, [inputs](fw::TaskContext& task) {
                run_attachment_download(std::move(*inputs), task);
            });
        }));
    // From here the task alone holds the inputs. If it is dropped before running, the status
    // sender goes with it and the wait below ends as closed.
    inputs.reset();

    // An abort of the worker (cancel, sweep, age purge) wakes this wait, even over a queued report.
    fw::Received<DownloadStatus> status = status_receiver.receive(&worker);
    // Two layers of failure: here no report came at all; below, the worker reported an error of
    // its own.
    if (status.status != fw::ChannelStatus::Ok || !status.value) return Err(kDownloadAborted);
    if (!status.value->has_value()) {
        // The worker has ended after reporting; its session goes without an abort.
        (void)sessions.take_if_current(download_id, worker);
        return Err(status.value->error());
    }
    return std::move(**status.value);
}

Result<commands::JsonText> desktop_attachment_read(const fw::App& app, const fw::WindowHandle& window,
                                                   std::uint64_t generation, const std::string& download_id) {
    TRY(desktop::probe_remote_identity(app, window, generation));
    DesktopDownloadState* state =
        TRY(desktop::managed_state<DesktopDownloadState>(app, desktop::kDesktopStateUnavailable));
    // Copies both handles out, so the waits below do not hold up other commands on the session
    // list.
    ReadTarget target = TRY(state->sessions().with_own(download_id, {window.label(), generation},
                                                       [](DownloadSession& session) -> Result<ReadTarget> {
                                                           return ReadTarget{session.requests, session.task};
                                                       }));

    auto [reply_sender, reply_receiver] = make_channel<PieceReply>();
    // The request channel has one slot, so this may wait while an earlier request is still queued.
    if (target.requests.send(std::move(reply_sender), &target.worker) != fw::ChannelStatus::Ok)
        return Err(kDownloadAborted);
    // If the worker ends without answering, its queued reply senders are dropped, which closes
    // this channel and ends the wait.
    fw::Received<PieceReply> reply = reply_receiver.receive(&target.worker);
    // The second handle on the sender lasts one request: a worker whose session is gone ends once
    // the last read has let go of it.
    target.requests = PieceRequestSender();
    if (reply.status != fw::ChannelStatus::Ok || !reply.value) return Err(kDownloadAborted);

    PieceReply& piece = *reply.value;
    // The worker stops by itself after an error or the final piece, so the session is removed
    // here. A 10-byte attachment takes two reads: 10 bytes with `done` false, then an empty piece
    // with `done` true, which gets here.
    if (!piece.has_value() || piece->done)
        (void)state->sessions().take_if_current(download_id, target.worker);
    if (!piece.has_value()) return Err(piece.error());
    return commands::JsonText{download_piece_json(*piece)};
}

Result<void> desktop_attachment_cancel(const fw::App& app, const fw::WindowHandle& window,
                                       std::uint64_t generation, const std::string& download_id) {
    // Checks the context without the identity probe, which would wait; this command runs
    // synchronously.
    TRY(desktop::require_http_context(app, window, generation));
    DesktopDownloadState* state =
        TRY(desktop::managed_state<DesktopDownloadState>(app, desktop::kDesktopStateUnavailable));
    return state->sessions().cancel(download_id, {window.label(), generation}, app.clock().now());
}

void register_download_commands(commands::CommandTable& table) {
    using namespace commands::param;
    table.add("desktop_attachment_begin", commands::Runs::Task,
              commands::handler<App, Window, U64<"generation">, Text<"downloadId">, Text<"storageKey">>(
                  desktop_attachment_begin));
    // The read answers ready-made JSON text, so the piece's TypeScript type is given explicitly.
    table.add("desktop_attachment_read", commands::Runs::Task,
              commands::handler<App, Window, U64<"generation">, Text<"downloadId">>(
                  commands::answers(kDownloadPieceTypeScript), desktop_attachment_read));
    table.add(
        "desktop_attachment_cancel", commands::Runs::Sync,
        commands::handler<App, Window, U64<"generation">, Text<"downloadId">>(desktop_attachment_cancel));
}

}  // namespace korvane::transfer
