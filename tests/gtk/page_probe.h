// What a real-window test that runs the application in its own process asks the pages through the
// engine: the value of a script, whether a condition holds, where an element is on the X screen; and
// the real pointer clicks and key presses it then makes there. A test names elements, never places:
// a layout change moves the click with the element, and a lookup that fails names what it looked for
// and why it did not count (missing, hidden, covered).
//
// Threads: every function here runs on a thread other than the main thread (the walk's), while the
// application's loop runs on the main thread; each page answer is awaited with a timeout.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "framework/app.h"
#include "framework/window.h"

namespace korvane::gtk::testing {

// An element as a test names it: the first one matching the CSS selector `css` whose text (trimmed)
// or aria-label is `text`; any match when `text` is empty. For example {"button", "添加附件"} or
// {"[role=tab]", "快捷键"}.
struct PageElement {
    std::string css;
    std::string text;
};
std::string describe(const PageElement& element);

// A point of the X screen, in its pixels.
struct ScreenPoint {
    int x = 0;
    int y = 0;
};

// The value of the JavaScript expression `expression` in the window's page, as JSON (undefined is
// null). Fails with the engine's message when the expression throws, or when no answer came within
// `timeout` (the page is busy or going away).
Result<Json> page_value(const fw::WindowHandle& window, const std::string& expression,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Waits until the page's `condition` (a JavaScript expression) is true. The error names the
// condition, the page's path and its last answer.
Result<void> wait_for_page(const fw::WindowHandle& window, const std::string& condition,
                           std::chrono::milliseconds timeout);

// Waits until the element is shown (scrolled into view when needed), has stopped moving and nothing of
// the page covers its centre; answers where that centre is on the X screen (the page's coordinates
// scaled by the page's zoom and the screen's scale, from the view's place on the screen).
Result<ScreenPoint> find_on_screen(const fw::WindowHandle& window, const PageElement& element,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(20));

// find_on_screen, then a click of the first pointer button there.
Result<void> click_element(const fw::WindowHandle& window, const PageElement& element,
                           std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Waits until the window's page has the keyboard focus and, with an element, that element has it in
// the page: keys pressed then reach it.
Result<void> wait_for_focus(const fw::WindowHandle& window, const PageElement& element,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20));
Result<void> wait_for_focus(const fw::WindowHandle& window,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Waits until the page has drawn a frame since the call (two animation frames have begun), so that a
// screenshot taken then shows what the page holds now. A screenshot is never a check: under load the
// screen may still lag behind the page.
Result<void> wait_for_frame(const fw::WindowHandle& window,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The engine's file chooser, which a page's file input opens (a GTK dialog of this process): waits for
// it, chooses `file` in it, waits until it shows the file chosen and accepts it as the Return key
// would. Its location field is never typed into: completing a typed path lists every folder on the
// way, and GTK 3 loses the cached names of files that leave a listed folder meanwhile (a leak that
// LeakSanitizer reports when another process cleans up in /tmp), so `file` should lie in a folder of
// the test's own where nothing else changes.
Result<void> choose_file(const fw::App& app, const std::filesystem::path& file,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The window's page path and query ("" when it cannot be read), for failure messages.
std::string page_path(const fw::WindowHandle& window);

// A JavaScript string literal of `text`.
std::string script_string(const std::string& text);

}  // namespace korvane::gtk::testing
