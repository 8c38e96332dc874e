#include "shell/trusted_caller.h"

#include "framework/app.h"
#include "shell/main_window.h"
#include "shell/page_urls.h"
#include "shell/startup_phase.h"

namespace korvane::shell {

bool is_ordinary_window_label(std::string_view label) {
    return label == kMainWindowLabel || label == kQuickAddWindowLabel || label == kTrayWindowLabel;
}

bool is_trusted_caller(std::string_view label, const Url& page) {
    return is_ordinary_window_label(label) && is_local_app_page(page) && page.username().empty() &&
           page.password().empty();
}

Result<void> check_trusted_caller(const fw::App& app, const fw::WindowHandle& window, CallerWindows windows) {
    Result<Url> page = window.url();
    if (!page) return Err(kCallerDenied);
    if (startup_phase(app) < StartupPhase::LocalEntry) return Err(kCallerDenied);
    const bool window_allowed = windows == CallerWindows::MainOnly ? window.label() == kMainWindowLabel
                                                                   : is_ordinary_window_label(window.label());
    if (!window_allowed) return Err(kCallerDenied);
    if (!is_trusted_caller(window.label(), *page) || page->port_number().has_value())
        return Err(kCallerDenied);
    return {};
}

}  // namespace korvane::shell
