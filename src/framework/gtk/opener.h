// Hands URLs and files to the desktop's default applications through GIO. The calls are made on the
// main thread, where a page's hand-over is admitted or refused at once; the launch itself (finding the
// handler, starting it, the file manager's D-Bus call) runs on a worker of GIO's pool, since it may
// take as long as a program's start or a D-Bus timeout and would hold every window meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "framework/backend.h"

namespace korvane::gtk {

// A page may not start the system's handler over and over, or without the person's doing. While a
// window's page asks for something that may reach the system's handler, a PageRequest is open: while
// the window's handler decides a navigation or a new window the page asked for, and while a call of
// its page API (the opener's commands, or a command that hands something over on the page's behalf)
// is handed to open_url(), open_path() or reveal_item_in_dir() (GtkNativeWindow::as_page_request).
// What is handed over then goes only
//   - on a press of a mouse button or a key (a modifier key alone is none) that the person made in
//     that window within kUserActivationSpan and that no hand-over has used yet (one press, one
//     hand-over: a press that the view is handed a second time is still one), or
//   - when that window has handed over nothing without such a press for kUngesturedHandOverInterval;
// otherwise it is refused, as browsers drop a script's repeated launches of an external handler. A
// reveal counts whether the file manager's D-Bus service or the folder's default application shows
// it. The presses are those the X server delivers to the window. WebKit's own flag for a navigation
// (webkit_navigation_action_is_user_gesture) cannot serve: it is set as well for a navigation made by
// a script that the program runs in the page, which every event delivered to the page is, and a page
// can emit events to itself.
inline constexpr std::chrono::seconds kUserActivationSpan{5};
inline constexpr std::chrono::seconds kUngesturedHandOverInterval{5};

// One window's presses and hand-overs. Main thread only.
class PageHandOvers {
public:
    using Clock = std::chrono::steady_clock;

    // The person pressed a mouse button or a key in the window, at `event_time` by the windowing
    // system's clock (milliseconds, wrapping). A press no later than the last one noted is that one
    // again and lets nothing more go: the view hands a key that the page left unhandled back to GTK
    // and an input method may put a key back, each with the time it had, and GTK reports a double
    // click's second press once more as the double click. (Two presses in one millisecond are one.)
    void note_press(Clock::time_point now, std::uint32_t event_time);
    // Whether a hand-over at `now` may go; it uses the press it goes on, or starts a new interval.
    bool admit(Clock::time_point now);

private:
    std::optional<Clock::time_point> m_unused_press;
    std::optional<std::uint32_t> m_last_press_time;
    std::optional<Clock::time_point> m_last_without_press;
};

// Open for the time a window's page asks for a hand-over. Main thread only.
class PageRequest {
public:
    explicit PageRequest(std::shared_ptr<PageHandOvers> hand_overs);
    ~PageRequest();
    PageRequest(const PageRequest&) = delete;
    PageRequest& operator=(const PageRequest&) = delete;

    // Whether a hand-over may go now (PageHandOvers::admit).
    bool may_hand_over();

private:
    std::shared_ptr<PageHandOvers> m_hand_overs;
    PageRequest* m_outer;
};

// Main thread. `done` gets the outcome once, on the worker that made the launch (at once, on the
// calling thread, when a page's request is refused).
using OpenDone = fw::Backend::OpenDone;
void open_url(const std::string& url, OpenDone done);
void open_path(const std::filesystem::path& path, OpenDone done);
// Shows the item selected in its folder through the FileManager1 D-Bus service; without one, opens
// the folder.
void reveal_item_in_dir(const std::filesystem::path& path, OpenDone done);
// Starts the desktop's notification settings program (start_desktop_notification_settings) or, where
// none is installed, opens `fallback_uri` with its handler: one hand-over, however it goes, whose
// program is looked for and started on the worker too.
void open_notification_settings(const std::string& fallback_uri, OpenDone done);

}  // namespace korvane::gtk
