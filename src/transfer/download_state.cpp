/*
 * Ends all downloads at once through the application's registered download state.
 */
#include "transfer/download_state.h"

#include "desktop/missing_state.h"

namespace korvane::transfer {

void cancel_all_downloads(const fw::App& app) {
    // Without registered state there are no sessions to stop.
    if (DesktopDownloadState* state = desktop::state_if_registered<DesktopDownloadState>(app))
        state->sessions().cancel_all();
}

}  // namespace korvane::transfer
