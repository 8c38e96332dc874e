// DesktopDownloadState: the live download sessions and the ids cancelled before their begin (at most
// 4 live, a session older than 600 s purged by the next begin; at most 128 cancels kept for 60 s:
// desktop/owned_sessions.h says how). One per process, registered as managed state when the
// application is built and never replaced.
//
// A session owns the sending end of its worker's piece request channel and the worker's abort
// handle. Dropping a session does not stop the worker: once no read holds a copy of the sender any
// more, the worker finds its request channel closed and ends by itself.
//
// Threads: any; the sweep from any thread, the commands as download_commands.h says.
#pragma once

#include <chrono>
#include <utility>

#include "desktop/owned_sessions.h"
#include "framework/app.h"
#include "net/net_config.h"
#include "transfer/download_commands.h"
#include "transfer/download_worker.h"
#include "transfer/transfer_client.h"

namespace korvane::transfer {

inline constexpr desktop::SessionRules kDownloadSessionRules{.max_live = 4,
                                                             .max_age = std::chrono::seconds(600),
                                                             .max_tombstones = 128,
                                                             .tombstone_lifetime = std::chrono::seconds(60),
                                                             .max_id_bytes = 100,
                                                             .id_invalid = kDownloadIdInvalid,
                                                             .cancelled = kDownloadAborted,
                                                             .owner_mismatch = kDownloadOwnerMismatch,
                                                             .busy = kDownloadBusy,
                                                             .not_found = kDownloadNotFound,
                                                             .cancel_busy = desktop::kCancelBusy};

// A download's own part; the worker is the session's task.
struct DownloadSession : desktop::OwnedSession {
    // Every read takes a copy of it for the time of one request.
    PieceRequestSender requests;
};

using DownloadSessions = desktop::OwnedSessions<DownloadSession>;

class DesktopDownloadState : public TransferState<DownloadSession> {
public:
    explicit DesktopDownloadState(net::NetConfig net, TransferClientFactory client = {})
        : TransferState(std::move(net), std::move(client), kDownloadSessionRules) {}
};

// Part of the identity sweeps: aborts every live download and forgets every cancelled id. Never
// fails, reports nothing.
void cancel_all_downloads(const fw::App& app);

}  // namespace korvane::transfer
