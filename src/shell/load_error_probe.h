// While a window shows the load-error page (load_error_pages.h), the service is asked quietly now and
// then whether it answers again, and when it does the window loads its page: a service that comes
// back while the network stays up needs no click. The first question comes a few seconds after the
// page is shown, each later one after twice the wait, up to a minute (kProbeIntervals); none is asked
// while the window is hidden or minimised, or while the network is down (unless the service is on this
// machine). The question is the application's `ShellState::service_probe`: a HEAD request without
// cookies, which the service answers without a trace on any page.
//
// Threads: keep_probing on the main thread (the page-load handler); the probe itself runs on a worker
// of the runtime, which checks the window on the main thread before each question and reloads it
// there. One probe per window; a new error page in the window replaces it, keeping its count when the
// address is the same, so a service that answers the probe but still fails the page is not asked
// more often than every minute. Once a page of the service has loaded in the window, the outage is
// over: the probe and its count go, and the next outage starts again at the first wait.
#pragma once

#include <array>
#include <chrono>

#include "base/url.h"
#include "framework/clock.h"
#include "framework/fwd.h"
#include "framework/window.h"

namespace korvane::shell {

inline constexpr std::array<std::chrono::seconds, 5> kProbeIntervals = {
    std::chrono::seconds(5), std::chrono::seconds(10), std::chrono::seconds(20), std::chrono::seconds(40),
    std::chrono::seconds(60)};

// The wait before the question after `attempts` that found the service away.
fw::Duration probe_interval(unsigned attempts);

// `window` now shows the load-error page for `target`: (re)starts its probe.
void keep_probing(const fw::WindowHandle& window, const Url& target);

// Any other page load of `window`: a page that finished loading (and did not fail first) ends the
// window's probe and its count.
void follow_page_load(const fw::WindowHandle& window, const fw::PageLoadEvent& event);

}  // namespace korvane::shell
