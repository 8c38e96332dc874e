/*
 * Cancels all sessions of the registered upload state; without that state it does nothing.
 */
#include "transfer/upload_state.h"

#include "desktop/missing_state.h"

namespace korvane::transfer {

void cancel_all_uploads(const fw::App& app) {
    if (DesktopUploadState* state = desktop::state_if_registered<DesktopUploadState>(app))
        state->sessions().cancel_all();
}

}  // namespace korvane::transfer
