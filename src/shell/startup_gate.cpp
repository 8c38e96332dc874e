#include "shell/startup_gate.h"

#include <algorithm>

#include "base/diagnostics.h"
#include "desktop/missing_state.h"
#include "desktop/startup_phase.h"
#include "desktop/window_labels.h"
#include "framework/app.h"
#include "shell/main_window.h"

namespace korvane::shell {

namespace {

// Brings a window forward; a window that cannot be shown or focused is left as it is.
void bring_forward(const fw::WindowHandle& window) {
    (void)window.show();
    (void)window.set_focus();
}

}  // namespace

bool launched_in_background(const std::vector<std::string>& args) {
    return std::find(args.begin(), args.end(), "--background") != args.end();
}

Result<void> start_main_entry(const fw::App& app, MainWindowStart start) {
    desktop::DesktopStartupState& state =
        desktop::registered_state<desktop::DesktopStartupState>(app, "DesktopStartupState");
    // The phase is stored and the lock let go before any window work: building the main window asks
    // the gate, which reads the phase again.
    TRY(state.phase.with_lock_or(desktop::kDesktopStateUnavailable, [](desktop::StartupPhase& phase) {
        phase = desktop::StartupPhase::RemoteEntry;
    }));

    const fw::WindowHandle window = TRY(build_main_window(app));
    if (start == MainWindowStart::Background) return {};
    TRY(window.show());
    TRY(window.set_focus());
    return {};
}

bool startup_window_gate(const fw::App& app, std::string_view label) {
    const desktop::StartupPhase phase = desktop::startup_phase(app);
    if (phase == desktop::StartupPhase::RemoteEntry || phase == desktop::StartupPhase::LocalEntry)
        return true;
    if (phase == desktop::StartupPhase::IdentityLocked && label == desktop::kMainWindowLabel) return true;

    // The window may not come up now; bring forward what the phase is waiting on instead.
    std::optional<fw::WindowHandle> migration = app.get_webview_window(desktop::kMigrationControlWindowLabel);
    if (!migration) migration = app.get_webview_window(desktop::kMigrationTargetWindowLabel);
    if (migration) {
        bring_forward(*migration);
        return false;
    }
    if (desktop::startup_phase(app) == desktop::StartupPhase::ColdStart) {
        Result<void> started = start_main_entry(app, MainWindowStart::Shown);
        if (!started) diag_line("恢复迁移窗口失败: ", started.error());
        return false;
    }
    if (std::optional<fw::WindowHandle> main = app.get_webview_window(desktop::kMainWindowLabel))
        bring_forward(*main);
    return false;
}

fw::WebviewUrl EntryWindowUrl::webview_url() const {
    if (kind == EntryKind::External) return fw::WebviewUrl::external(url);
    return fw::WebviewUrl::app(url.pathname() + url.search() + url.hash());
}

Result<EntryWindowUrl> entry_window_url(const fw::App& app, std::string_view label, std::string_view path) {
    if (!startup_window_gate(app, label)) return Err("DESKTOP_STARTUP_PENDING");
    Url url = TRY(desktop::entry_url(app, path));
    const EntryKind kind = desktop::startup_phase(app) == desktop::StartupPhase::RemoteEntry
                               ? EntryKind::External
                               : EntryKind::AppProtocol;
    return EntryWindowUrl{kind, std::move(url)};
}

}  // namespace korvane::shell
