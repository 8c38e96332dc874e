// A window whose web process ends (it crashed, was killed, or passed its memory limit) is left blank
// by WebKit, without a word. Here the app's page for it takes the page's place
// (fw::Builder::web_process_ended_page), shown as WebKit shows its own error text: the view keeps the
// address of the page that ended, so a reload (F5) loads that page again, and so does the app page's
// own button. The first time the page is loaded again at once; should its web process end again
// within a minute, the app's page stays until the person asks (a page that kills its web process is
// not reloaded in a loop). One line on stderr says what WebKit reported.
// Main thread.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

namespace korvane::gtk {

// The app's page for every window of `context` (empty: none). Before the first window is built.
void set_web_process_ended_page(WebKitWebContext* context, std::string html);

// Follows the web process of `view`, which shows the page of the window `label`, for as long as the
// view lives.
void follow_web_process(WebKitWebView* view, std::string label);

}  // namespace korvane::gtk
