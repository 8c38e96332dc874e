// The presses a person makes in a window and what they let the window's page hand to the system's
// handler (the rule is PageHandOvers'; PageRequest, opener.h, applies it).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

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

}  // namespace korvane::gtk
