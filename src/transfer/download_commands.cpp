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

constexpr const char* kCancelBusy = "DESKTOP_CANCEL_BUSY";

bool same_owner(const std::string& label, std::uint64_t generation, const std::string& other_label,
                std::uint64_t other_generation) {
    return generation == other_generation && label == other_label;
}

// What a read needs of its session once the lock is let go.
struct ReadTarget {
    PieceRequestSender requests;
    fw::AbortHandle worker;
};

}  // namespace

Result<DownloadInfo> desktop_attachment_begin(const fw::App& app, const fw::WindowHandle& window,
                                              std::uint64_t generation, const std::string& download_id,
                                              const std::string& storage_key) {
    desktop::RemoteIdentity identity = TRY(desktop::probe_remote_identity(app, window, generation));
    TRY(check_storage_key(storage_key, identity.owner_id));
    if (download_id.empty() || download_id.size() > kMaxDownloadIdBytes) return Err(kDownloadIdInvalid);
    DesktopDownloadState* state =
        TRY(desktop::managed_state<DesktopDownloadState>(app, desktop::kDesktopStateUnavailable));

    // The worker, prepared before the locks are taken; dropped unstarted, its channels close.
    auto [status_sender, status_receiver] = make_channel<DownloadStatus>();
    auto [request_sender, request_receiver] = make_channel<PieceReplySender>();
    // A plain name for the session's copy: clang does not let a lambda capture a structured binding.
    const auto& session_sender = request_sender;
    auto inputs = std::make_shared<DownloadWorkerInputs>(
        DownloadWorkerInputs{app, window, std::move(identity), storage_key, generation, state->net(),
                             state->client_factory(), std::move(status_sender), std::move(request_receiver)});

    const std::string label = window.label();
    const fw::AbortHandle worker;
    std::vector<fw::AbortHandle> purged;
    Result<void> registered = state->live().with_lock_or(
        desktop::kDesktopStateUnavailable, [&](DownloadSessionMap& live) -> Result<void> {
            TRY(state->cancelled().with_lock_or(
                desktop::kDesktopStateUnavailable, [&](DownloadTombstoneMap& cancelled) -> Result<void> {
                    auto tombstone = cancelled.find(download_id);
                    if (tombstone == cancelled.end()) return {};
                    // Consumed whatever its age, so it stops only this one begin.
                    const bool own = same_owner(tombstone->second.owner_label, tombstone->second.generation,
                                                label, generation);
                    cancelled.erase(tombstone);
                    return Err(own ? kDownloadAborted : kDownloadOwnerMismatch);
                }));
            const fw::MonoTime now = app.clock().now();
            std::erase_if(live, [&](const auto& item) {
                if (now - item.second.started <= kMaxDownloadAge) return false;
                purged.push_back(item.second.worker);
                return true;
            });
            if (live.size() >= kMaxLiveDownloads || live.count(download_id) != 0) return Err(kDownloadBusy);

            // Started and registered under one hold of the live lock, so a cancel either finds the
            // session or has left its tombstone before it.
            app.runtime().spawn_with(worker, [inputs](fw::TaskContext& task) {
                run_attachment_download(std::move(*inputs), task);
            });
            live.emplace(download_id, DownloadSession{label, now, session_sender, worker, generation});
            return {};
        });
    for (const fw::AbortHandle& old : purged)
        old.abort();
    TRY(registered);
    inputs.reset();

    // An abort of the worker (cancel, sweep, age purge) wakes this wait, even over a queued report.
    fw::Received<DownloadStatus> status = status_receiver.receive(&worker);
    if (status.status != fw::ChannelStatus::Ok || !status.value) return Err(kDownloadAborted);
    if (!status.value->has_value()) {
        // The worker has ended after reporting; its session goes without an abort.
        remove_download_session(*state, download_id, worker);
        return Err(status.value->error());
    }
    return std::move(**status.value);
}

Result<commands::JsonText> desktop_attachment_read(const fw::App& app, const fw::WindowHandle& window,
                                                   std::uint64_t generation, const std::string& download_id) {
    TRY(desktop::probe_remote_identity(app, window, generation));
    DesktopDownloadState* state =
        TRY(desktop::managed_state<DesktopDownloadState>(app, desktop::kDesktopStateUnavailable));
    const std::string label = window.label();
    ReadTarget target = TRY(state->live().with_lock_or(
        desktop::kDesktopStateUnavailable, [&](DownloadSessionMap& live) -> Result<ReadTarget> {
            auto entry = live.find(download_id);
            if (entry == live.end()) return Err(kDownloadNotFound);
            const DownloadSession& session = entry->second;
            if (!same_owner(session.owner_label, session.generation, label, generation))
                return Err(kDownloadOwnerMismatch);
            return ReadTarget{session.requests, session.worker};
        }));

    auto [reply_sender, reply_receiver] = make_channel<PieceReply>();
    if (target.requests.send(std::move(reply_sender), &target.worker) != fw::ChannelStatus::Ok)
        return Err(kDownloadAborted);
    fw::Received<PieceReply> reply = reply_receiver.receive(&target.worker);
    // The second handle on the sender lasts one request: a worker whose session is gone ends once
    // the last read has let go of it.
    target.requests = PieceRequestSender();
    if (reply.status != fw::ChannelStatus::Ok || !reply.value) return Err(kDownloadAborted);

    PieceReply& piece = *reply.value;
    if (!piece.has_value() || piece->done) remove_download_session(*state, download_id, target.worker);
    if (!piece.has_value()) return Err(piece.error());
    return commands::JsonText{download_piece_json(*piece)};
}

Result<void> desktop_attachment_cancel(const fw::App& app, const fw::WindowHandle& window,
                                       std::uint64_t generation, const std::string& download_id) {
    TRY(desktop::require_http_context(app, window, generation));
    DesktopDownloadState* state =
        TRY(desktop::managed_state<DesktopDownloadState>(app, desktop::kDesktopStateUnavailable));

    const std::string label = window.label();
    std::optional<DownloadSession> stopped;
    TRY(state->live().with_lock_or(
        desktop::kDesktopStateUnavailable, [&](DownloadSessionMap& live) -> Result<void> {
            if (auto entry = live.find(download_id); entry != live.end()) {
                if (!same_owner(entry->second.owner_label, entry->second.generation, label, generation))
                    return Err(kDownloadOwnerMismatch);
                stopped = std::move(entry->second);
                live.erase(entry);
                return {};
            }
            // Not live: its begin may still be on the way (or the download has ended).
            const fw::MonoTime now = app.clock().now();
            return state->cancelled().with_lock_or(
                desktop::kDesktopStateUnavailable, [&](DownloadTombstoneMap& cancelled) -> Result<void> {
                    std::erase_if(cancelled, [&](const auto& item) {
                        return now - item.second.recorded_at >= kDownloadTombstoneLifetime;
                    });
                    if (cancelled.size() >= kMaxDownloadTombstones) return Err(kCancelBusy);
                    cancelled.insert_or_assign(download_id, DownloadTombstone{label, generation, now});
                    return {};
                });
        }));
    if (stopped) stopped->worker.abort();
    return {};
}

void register_download_commands(commands::CommandTable& table) {
    using namespace commands::param;
    table.add("desktop_attachment_begin", commands::Runs::Task,
              commands::handler<App, Window, U64<"generation">, Text<"downloadId">, Text<"storageKey">>(
                  desktop_attachment_begin));
    table.add("desktop_attachment_read", commands::Runs::Task,
              commands::handler<App, Window, U64<"generation">, Text<"downloadId">>(
                  commands::answers(kDownloadPieceTypeScript), desktop_attachment_read));
    table.add(
        "desktop_attachment_cancel", commands::Runs::Sync,
        commands::handler<App, Window, U64<"generation">, Text<"downloadId">>(desktop_attachment_cancel));
}

}  // namespace korvane::transfer
