// The presses a person makes in a window and what they let the window's page hand to the system's
// handler (the rule is PageHandOvers'; PageRequest, opener.h, applies it).
#pragma once

#include <array>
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
//     hand-over: a press that the view is handed a second time is still one, and so is a key held
//     down while the X server repeats it), or
//   - when that window has handed over nothing without such a press for kUngesturedHandOverInterval;
// otherwise it is refused, as browsers drop a script's repeated launches of an external handler. A
// reveal counts whether the file manager's D-Bus service or the folder's default application shows
// it. The presses are those the X server delivers to the window. WebKit's own flag for a navigation
// (webkit_navigation_action_is_user_gesture) cannot serve: it is set as well for a navigation made by
// a script that the program runs in the page, which every event delivered to the page is, and a page
// can emit events to itself.
inline constexpr std::chrono::seconds kUserActivationSpan{5};
inline constexpr std::chrono::seconds kUngesturedHandOverInterval{5};
// A press delivered again (the view's copy of a key, a double click's second report) comes within
// milliseconds of the first, and the X server repeats a held key within its auto-repeat delay and
// interval, under a second as desktops set them. Past this span, by the steady clock, the X server's
// time of what came before tells nothing: it wraps after 49.7 days, and half of that circle reads
// as the past.
inline constexpr std::chrono::seconds kSamePressSpan{3};

// One window's presses and hand-overs. Main thread only.
class PageHandOvers {
public:
    using Clock = std::chrono::steady_clock;

    // The person pressed a mouse button in the window (or a key, through note_key_press), at
    // `event_time` by the X server's clock (milliseconds, wrapping). A press no later than the last
    // one noted, while that one is not older than kSamePressSpan by `now`, is that one again and lets
    // nothing more go: GTK reports a double click's second press once more as the double click, and
    // an input method may put a key back with the time it had. (Two presses in one millisecond are
    // one.)
    void note_press(Clock::time_point now, std::uint32_t event_time);
    // A key other than a modifier went down (`key`: its X key code) or up in the window. Only a key
    // that was up goes down anew: one press however long it is held, whichever way the X server
    // repeats it (presses alone with detectable auto-repeat, else a release and a press of one time
    // each), and however often the view is handed a press or release that the page left unhandled
    // (each comes back to GTK with its time, the press's copy possibly after the release). A key whose
    // release went elsewhere goes down anew once the window has lost the keyboard, or once it has
    // been quiet for kSamePressSpan by both clocks.
    void note_key_press(Clock::time_point now, std::uint32_t key, std::uint32_t event_time);
    void note_key_release(Clock::time_point now, std::uint32_t key, std::uint32_t event_time);
    // The window lost the keyboard: the keys down in it may go up where it does not see it, and count
    // as up.
    void note_keyboard_lost();
    // Whether a hand-over at `now` may go; it uses the press it goes on, or starts a new interval.
    bool admit(Clock::time_point now);

private:
    // A press or release by the X server's clock and when it was noted by the steady one.
    struct Seen {
        std::uint32_t time;
        Clock::time_point at;
    };
    // What the window last heard of a key: down or up, and when.
    struct Key {
        bool down = false;
        std::optional<Seen> last;
    };
    // X key codes are 8-255; a key beyond (another windowing system's) is told by its time alone, as a
    // mouse button's press is.
    std::array<Key, 256> m_keys{};
    std::optional<Clock::time_point> m_unused_press;
    std::optional<Seen> m_last_press;
    std::optional<Clock::time_point> m_last_without_press;
};

}  // namespace korvane::gtk
