// Hands URLs and files to the desktop's default applications through GIO. Main thread only (it may
// talk to D-Bus and spawn processes, which GIO does asynchronously where it can).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace korvane::gtk {

// A page may not start the system's handler over and over, or without the person's doing. While a
// window's handler decides what its page asked for (a navigation, a new window), a PageRequest is
// open, and a URL that the handler hands to open_url() goes only
//   - on a press of a mouse button or a key that the person made in that window within
//     kUserActivationSpan and that no hand-over has used yet (one press, one hand-over), or
//   - when that window has handed over nothing without such a press for kUngesturedHandOverInterval;
// otherwise it is dropped, as browsers drop a script's repeated launches of an external handler. The
// presses are those the X server delivers to the window. WebKit's own flag for a navigation
// (webkit_navigation_action_is_user_gesture) cannot serve: it is set as well for a navigation made by
// a script that the program runs in the page, which every event delivered to the page is, and a page
// can emit events to itself.
inline constexpr std::chrono::seconds kUserActivationSpan{5};
inline constexpr std::chrono::seconds kUngesturedHandOverInterval{5};

// One window's presses and hand-overs. Main thread only.
class PageHandOvers {
public:
    using Clock = std::chrono::steady_clock;

    // The person pressed a mouse button or a key in the window.
    void note_press(Clock::time_point now);
    // Whether a hand-over at `now` may go; it uses the press it goes on, or starts a new interval.
    bool admit(Clock::time_point now);

private:
    std::optional<Clock::time_point> m_unused_press;
    std::optional<Clock::time_point> m_last_without_press;
};

// Open for the time a window's handler decides a request of its page. Main thread only.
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

Result<void> open_url(const std::string& url);
Result<void> open_path(const std::filesystem::path& path);
// Shows the item selected in its folder through the FileManager1 D-Bus service; without one, opens
// the folder.
Result<void> reveal_item_in_dir(const std::filesystem::path& path);

}  // namespace korvane::gtk
