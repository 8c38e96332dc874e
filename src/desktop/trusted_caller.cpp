/*
 * Decides from a window's label, its page's URL and the start-up phase whether a command may serve
 * its caller. Each failed condition gives the same error text, so the answer does not tell which
 * one failed.
 */
#include "desktop/trusted_caller.h"

#include "desktop/page_urls.h"
#include "desktop/startup_phase.h"
#include "desktop/window_labels.h"
#include "framework/app.h"

namespace korvane::desktop {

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
    // is_trusted_caller leaves the port out, so it is tested here: a local page with port 8080
    // passes that predicate and is still refused.
    if (!is_trusted_caller(window.label(), *page) || page->port_number().has_value())
        return Err(kCallerDenied);
    return {};
}

}  // namespace korvane::desktop
