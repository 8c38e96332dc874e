#include "transfer/upload_state.h"

#include <vector>

#include "desktop/missing_state.h"

namespace korvane::transfer {

void cancel_all_uploads(const fw::App& app) {
    DesktopUploadState* state = desktop::state_if_registered<DesktopUploadState>(app);
    if (!state) return;
    // The sessions leave the map under the lock and are dropped, and their workers aborted, after it.
    UploadSessionMap ended;
    (void)state->live().with_lock([&](UploadSessionMap& live) { ended.swap(live); });
    (void)state->cancelled().with_lock([](UploadTombstoneMap& cancelled) { cancelled.clear(); });
    for (auto& [id, session] : ended)
        session.worker.abort();
}

}  // namespace korvane::transfer
