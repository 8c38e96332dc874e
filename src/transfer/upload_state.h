// DesktopUploadState: the live upload sessions and the ids cancelled before their begin (at most 4
// live, a session older than 600 s purged by the next begin; at most 128 cancels kept for 60 s:
// desktop/owned_sessions.h says how). One per process, registered as managed state when the
// application is built and never replaced.
//
// A session owns the sending end of its worker's chunk channel, the receiving end of its result
// channel (until finish takes it) and the worker's abort handle. Dropping a session closes its chunk
// sender: once no write or finish holds a copy, the worker's body sees its input end.
//
// Threads: any; the commands as upload_commands.h says, the sweep from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "desktop/owned_sessions.h"
#include "framework/app.h"
#include "net/net_config.h"
#include "transfer/transfer_client.h"
#include "transfer/upload_channels.h"
#include "transfer/upload_commands.h"
#include "transfer/upload_worker.h"

namespace korvane::transfer {

inline constexpr desktop::SessionRules kUploadSessionRules{.max_live = 4,
                                                           .max_age = std::chrono::seconds(600),
                                                           .max_tombstones = 128,
                                                           .tombstone_lifetime = std::chrono::seconds(60),
                                                           .max_id_bytes = 100,
                                                           .id_invalid = kUploadIdInvalid,
                                                           .cancelled = kUploadAborted,
                                                           .owner_mismatch = kUploadOwnerMismatch,
                                                           .busy = kUploadBusy,
                                                           .not_found = kUploadNotFound,
                                                           .cancel_busy = desktop::kCancelBusy};

// An upload's own part; the worker is the session's task.
struct UploadSession : desktop::OwnedSession {
    std::uint64_t declared_size = 0;
    // Bytes accepted by write so far; advanced before a chunk is handed over.
    std::uint64_t received = 0;
    ChannelEnd<UploadChunk> chunks;
    // Taken by the first finish; absent means the session is finishing.
    std::optional<ChannelEnd<UploadOutcome>> result;
};

using UploadSessions = desktop::OwnedSessions<UploadSession>;

class DesktopUploadState : public TransferState<UploadSession> {
public:
    explicit DesktopUploadState(net::NetConfig net, TransferClientFactory client = {})
        : TransferState(std::move(net), std::move(client), kUploadSessionRules) {}
};

// Part of the identity sweeps: aborts every live upload and forgets every cancelled id. Never fails,
// reports nothing.
void cancel_all_uploads(const fw::App& app);

}  // namespace korvane::transfer
