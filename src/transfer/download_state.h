// DesktopDownloadState: the live download sessions and the ids cancelled before their begin. One
// per process, registered as managed state when the application is built and never replaced.
//
// Two parts, each behind a lock of its own: the live sessions by download id (at most 4, a session
// older than 600 s purged by the next begin) and the cancelled ids (at most 128; an entry 60 s old
// or older is purged whenever a cancel of an id that is not live records one). When both are held,
// the live sessions are locked first and released last. No lock is held across a wait for a channel,
// the network or the main thread; workers are aborted after the locks are let go.
//
// A session owns the sending end of its worker's piece request channel and the worker's abort
// handle. Dropping a session does not stop the worker: once no read holds a copy of the sender any
// more, the worker finds its request channel closed and ends by itself.
//
// Threads: any; the sweep from any thread, the commands as download_commands.h says.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "base/guarded.h"
#include "framework/abort.h"
#include "framework/app.h"
#include "framework/clock.h"
#include "net/net_config.h"
#include "transfer/download_worker.h"
#include "transfer/transfer_client.h"

namespace korvane::transfer {

inline constexpr std::size_t kMaxLiveDownloads = 4;
inline constexpr std::chrono::seconds kMaxDownloadAge{600};
inline constexpr std::size_t kMaxDownloadTombstones = 128;
inline constexpr std::chrono::seconds kDownloadTombstoneLifetime{60};
inline constexpr std::size_t kMaxDownloadIdBytes = 100;

struct DownloadSession {
    std::string owner_label;
    fw::MonoTime started;
    // Every read takes a copy of it for the time of one request.
    PieceRequestSender requests;
    // The worker's task; its identity also tells this session from a later one under the same id.
    fw::AbortHandle worker;
    std::uint64_t generation = 0;
};

// A cancel of a download id that was not live.
struct DownloadTombstone {
    std::string owner_label;
    std::uint64_t generation = 0;
    fw::MonoTime recorded_at;
};

using DownloadSessionMap = std::map<std::string, DownloadSession>;
using DownloadTombstoneMap = std::map<std::string, DownloadTombstone>;

class DesktopDownloadState {
public:
    // `net`: what every download's HTTP client is built from (trust anchors, mappings, timeouts);
    // `client`: how it is built (the ordinary client when empty).
    explicit DesktopDownloadState(net::NetConfig net, TransferClientFactory client = {})
        : m_net(std::move(net)), m_client(std::move(client)) {}

    Guarded<DownloadSessionMap>& live() { return m_live; }
    Guarded<DownloadTombstoneMap>& cancelled() { return m_cancelled; }
    const net::NetConfig& net() const { return m_net; }
    const TransferClientFactory& client_factory() const { return m_client; }

private:
    const net::NetConfig m_net;
    const TransferClientFactory m_client;
    Guarded<DownloadSessionMap> m_live;
    Guarded<DownloadTombstoneMap> m_cancelled;
};

// Part of the identity sweeps: aborts every live download and forgets every cancelled id. A
// poisoned live part leaves both parts as they are; a poisoned cancelled part is skipped. Never
// fails, reports nothing.
void cancel_all_downloads(const fw::App& app);

// Removes the session under `download_id` when it is still the one of `worker` (a session that has
// ended is not aborted; a later session under the same id is left alone). A poisoned lock skips it.
void remove_download_session(DesktopDownloadState& state, const std::string& download_id,
                             const fw::AbortHandle& worker);

}  // namespace korvane::transfer
