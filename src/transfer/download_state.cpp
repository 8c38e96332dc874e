#include "transfer/download_state.h"

#include <vector>

#include "desktop/missing_state.h"

namespace korvane::transfer {

void cancel_all_downloads(const fw::App& app) {
    DesktopDownloadState* state = desktop::state_if_registered<DesktopDownloadState>(app);
    if (!state) return;
    std::vector<DownloadSession> stopped;
    (void)state->live().with_lock([&](DownloadSessionMap& live) {
        for (auto& [id, session] : live)
            stopped.push_back(std::move(session));
        live.clear();
        // Under the live lock, so that no begin can consume a tombstone of the old identity between
        // the two steps.
        (void)state->cancelled().with_lock([](DownloadTombstoneMap& cancelled) { cancelled.clear(); });
    });
    for (const DownloadSession& session : stopped)
        session.worker.abort();
}

void remove_download_session(DesktopDownloadState& state, const std::string& download_id,
                             const fw::AbortHandle& worker) {
    (void)state.live().with_lock([&](DownloadSessionMap& live) {
        auto entry = live.find(download_id);
        if (entry != live.end() && entry->second.worker == worker) live.erase(entry);
    });
}

}  // namespace korvane::transfer
