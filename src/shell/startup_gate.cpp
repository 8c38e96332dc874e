#include "shell/startup_phase.h"

#include "base/diagnostics.h"
#include "framework/app.h"
#include "shell/main_window.h"
#include "shell/missing_state.h"
#include "shell/page_urls.h"
#include "shell/service_environment.h"

namespace korvane::shell {

namespace {

constexpr const char* kMigrationControlLabel = "offline-migration-control";
constexpr const char* kMigrationTargetLabel = "offline-migration-target";

// Brings a window forward; a window that cannot be shown or focused is left as it is.
void bring_forward(const fw::WindowHandle& window) {
    (void)window.show();
    (void)window.set_focus();
}

}  // namespace

StartupPhase startup_phase(const fw::App& app) {
    const DesktopStartupState* state = app.state<DesktopStartupState>();
    if (state == nullptr) return StartupPhase::ColdStart;
    auto phase = state->phase.with_lock([](const StartupPhase& stored) { return stored; });
    return phase.has_value() ? *phase : StartupPhase::ColdStart;
}

Result<void> start_main_entry(const fw::App& app, MainWindowStart start) {
    DesktopStartupState* state = app.state<DesktopStartupState>();
    if (state == nullptr) exit_for_missing_state("DesktopStartupState");
    // The phase is stored and the lock let go before any window work: building the main window asks
    // the gate, which reads the phase again.
    TRY(state->phase.with_lock_or(kStatePoisoned,
                                  [](StartupPhase& phase) { phase = StartupPhase::RemoteEntry; }));

    const fw::WindowHandle window = TRY(build_main_window(app));
    if (start == MainWindowStart::Background) return {};
    TRY(window.show());
    TRY(window.set_focus());
    return {};
}

bool startup_window_gate(const fw::App& app, std::string_view label) {
    const StartupPhase phase = startup_phase(app);
    if (phase == StartupPhase::RemoteEntry || phase == StartupPhase::LocalEntry) return true;
    if (phase == StartupPhase::IdentityLocked && label == kMainWindowLabel) return true;

    // The window may not come up now; bring forward what the phase is waiting on instead.
    std::optional<fw::WindowHandle> migration = app.get_webview_window(kMigrationControlLabel);
    if (!migration) migration = app.get_webview_window(kMigrationTargetLabel);
    if (migration) {
        bring_forward(*migration);
        return false;
    }
    if (startup_phase(app) == StartupPhase::ColdStart) {
        Result<void> started = start_main_entry(app, MainWindowStart::Shown);
        if (!started) diag_line("恢复迁移窗口失败: ", started.error());
        return false;
    }
    if (std::optional<fw::WindowHandle> main = app.get_webview_window(kMainWindowLabel)) bring_forward(*main);
    return false;
}

Result<Url> entry_url(const fw::App& app, std::string_view path) {
    const std::string base =
        startup_phase(app) == StartupPhase::RemoteEntry ? service_origin(app) : local_origin();
    Result<Url> url = Url::parse(base + std::string(path));
    if (!url) return Err("DESKTOP_URL_INVALID");
    return url;
}

fw::WebviewUrl EntryWindowUrl::webview_url() const {
    if (kind == EntryKind::External) return fw::WebviewUrl::external(url);
    return fw::WebviewUrl::app(url.pathname() + url.search() + url.hash());
}

Result<EntryWindowUrl> entry_window_url(const fw::App& app, std::string_view label, std::string_view path) {
    if (!startup_window_gate(app, label)) return Err("DESKTOP_STARTUP_PENDING");
    Url url = TRY(entry_url(app, path));
    const EntryKind kind =
        startup_phase(app) == StartupPhase::RemoteEntry ? EntryKind::External : EntryKind::AppProtocol;
    return EntryWindowUrl{kind, std::move(url)};
}

bool is_own_page_url(const fw::App& app, const Url& url) {
    switch (startup_phase(app)) {
        case StartupPhase::ColdStart:
            return false;
        case StartupPhase::RemoteEntry:
            return is_trusted_page_url(url);
        case StartupPhase::LocalEntry:
        case StartupPhase::IdentityLocked:
            return is_local_app_page(url);
    }
    return false;
}

}  // namespace korvane::shell
