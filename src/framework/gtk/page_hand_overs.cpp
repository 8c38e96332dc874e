#include "framework/gtk/page_hand_overs.h"

namespace korvane::gtk {

void PageHandOvers::note_press(Clock::time_point now, std::uint32_t event_time) {
    // The times wrap after 49 days: a later one is ahead by less than half the circle.
    if (m_last_press_time && static_cast<std::int32_t>(event_time - *m_last_press_time) <= 0) return;
    m_last_press_time = event_time;
    m_unused_press = now;
}

bool PageHandOvers::admit(Clock::time_point now) {
    if (m_unused_press && now - *m_unused_press < kUserActivationSpan) {
        m_unused_press.reset();
        return true;
    }
    if (m_last_without_press && now - *m_last_without_press < kUngesturedHandOverInterval) return false;
    m_last_without_press = now;
    return true;
}

}  // namespace korvane::gtk
