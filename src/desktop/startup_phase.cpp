/*
 * Derives page addresses and page ownership from the stored start-up phase. Both public URL
 * functions read the phase afresh on each call, so their answers follow a phase change without any
 * cached state.
 */
#include "desktop/startup_phase.h"

#include <string>

#include "desktop/missing_state.h"
#include "desktop/page_urls.h"
#include "desktop/service_environment.h"
#include "framework/app.h"

namespace korvane::desktop {

StartupPhase startup_phase(const fw::App& app) {
    const DesktopStartupState* state = state_if_registered<DesktopStartupState>(app);
    if (state == nullptr) return StartupPhase::ColdStart;
    auto phase = state->phase.with_lock([](const StartupPhase& stored) { return stored; });
    return phase.has_value() ? *phase : StartupPhase::ColdStart;
}

Result<Url> entry_url(const fw::App& app, std::string_view path) {
    const std::string base =
        startup_phase(app) == StartupPhase::RemoteEntry ? service_origin(app) : local_origin();
    // The path must bring its own leading slash, or its text would run on into the host name.
    Result<Url> url = Url::parse(base + std::string(path));
    if (!url) return Err("DESKTOP_URL_INVALID");
    return url;
}

bool is_own_page_url(const fw::App& app, const Url& url) {
    switch (startup_phase(app)) {
        case StartupPhase::ColdStart:
            // Refused even for an address that entry_url builds in this phase, which is on the
            // local origin.
            return false;
        case StartupPhase::RemoteEntry:
            return is_trusted_page_url(url);
        case StartupPhase::LocalEntry:
        case StartupPhase::IdentityLocked:
            return is_local_app_page(url);
    }
    return false;
}

}  // namespace korvane::desktop
