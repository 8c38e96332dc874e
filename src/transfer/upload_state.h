// DesktopUploadState: the live upload sessions and the ids cancelled before their begin. One per
// process, registered as managed state when the application is built and never replaced.
//
// Two parts, each behind a lock of its own: the live sessions by upload id (at most 4; a session
// older than 600 s is purged by the next begin) and the cancelled ids (at most 128; an entry 60 s
// old or older is purged whenever a cancel of an id that is not live records one). When both are
// held, the live sessions are locked first and released last. No lock is held across a wait for a
// channel, the network or the main thread; workers are aborted after the locks are let go.
//
// A session owns the sending end of its worker's chunk channel, the receiving end of its result
// channel (until finish takes it) and the worker's abort handle. Dropping a session closes its chunk
// sender: once no write or finish holds a copy, the worker's body sees its input end.
//
// Threads: any; the commands as upload_commands.h says, the sweep from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/guarded.h"
#include "framework/abort.h"
#include "framework/app.h"
#include "framework/clock.h"
#include "net/net_config.h"
#include "transfer/transfer_client.h"
#include "transfer/upload_channels.h"

namespace korvane::transfer {

inline constexpr std::size_t kMaxLiveUploads = 4;
inline constexpr std::chrono::seconds kMaxUploadAge{600};
inline constexpr std::size_t kMaxUploadTombstones = 128;
inline constexpr std::chrono::seconds kUploadTombstoneLifetime{60};
inline constexpr std::size_t kMaxUploadIdBytes = 100;

struct UploadSession {
    std::string owner_label;
    std::uint64_t generation = 0;
    fw::MonoTime started;
    std::uint64_t declared_size = 0;
    // Bytes accepted by write so far; advanced before a chunk is handed over.
    std::uint64_t received = 0;
    ChannelEnd<UploadChunk> chunks;
    // The worker's task; its identity also tells this session from a later one under the same id.
    fw::AbortHandle worker;
    // Taken by the first finish; absent means the session is finishing.
    std::optional<ChannelEnd<UploadOutcome>> result;
};

// A cancel of an upload id that was not live.
struct UploadTombstone {
    std::string owner_label;
    std::uint64_t generation = 0;
    fw::MonoTime recorded_at;
};

using UploadSessionMap = std::map<std::string, UploadSession>;
using UploadTombstoneMap = std::map<std::string, UploadTombstone>;

class DesktopUploadState {
public:
    // `net`: what every upload's HTTP client is built from (trust anchors, mappings, timeouts);
    // `client`: how it is built (the ordinary client when empty).
    explicit DesktopUploadState(net::NetConfig net, TransferClientFactory client = {})
        : m_net(std::move(net)), m_client(std::move(client)) {}

    Guarded<UploadSessionMap>& live() { return m_live; }
    Guarded<UploadTombstoneMap>& cancelled() { return m_cancelled; }
    const net::NetConfig& net() const { return m_net; }
    const TransferClientFactory& client_factory() const { return m_client; }

private:
    const net::NetConfig m_net;
    const TransferClientFactory m_client;
    Guarded<UploadSessionMap> m_live;
    Guarded<UploadTombstoneMap> m_cancelled;
};

// Part of the identity sweeps: aborts every live upload and forgets every cancelled id. A poisoned
// part is skipped. Never fails, reports nothing.
void cancel_all_uploads(const fw::App& app);

}  // namespace korvane::transfer
