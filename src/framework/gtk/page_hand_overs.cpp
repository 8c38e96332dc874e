#include "framework/gtk/page_hand_overs.h"

namespace korvane::gtk {

namespace {

// How far `time` is ahead of `earlier` by the X server's clock (negative: behind), as long as the two
// are less than 24.8 days apart.
std::int32_t ahead(std::uint32_t time, std::uint32_t earlier) {
    return static_cast<std::int32_t>(time - earlier);
}

constexpr std::int32_t kSamePressSpanMs =
    static_cast<std::int32_t>(std::chrono::milliseconds(kSamePressSpan).count());

}  // namespace

void PageHandOvers::note_press(Clock::time_point now, std::uint32_t event_time) {
    if (m_last_press && now - m_last_press->at < kSamePressSpan && ahead(event_time, m_last_press->time) <= 0)
        return;
    m_last_press = Seen{event_time, now};
    m_unused_press = now;
}

void PageHandOvers::note_key_press(Clock::time_point now, std::uint32_t key, std::uint32_t event_time) {
    if (key >= m_keys.size()) return note_press(now, event_time);
    Key& k = m_keys[key];
    if (k.last) {
        const bool recent = now - k.last->at < kSamePressSpan;
        const std::int32_t since = ahead(event_time, k.last->time);
        if (k.down) {
            // A repeat, or the view's copy of a press. By the X server's clock too, since a main loop
            // held up (a load, a slow page) takes in a held key's repeats long after they came.
            if (recent || (since > 0 && since <= kSamePressSpanMs)) {
                if (since > 0) k.last = Seen{event_time, now};
                return;
            }
        } else if (recent && since <= 0) {
            // The press of a release and press pair that repeats a key, or a press's copy handed back
            // after the key's release.
            return;
        }
    }
    k = Key{true, Seen{event_time, now}};
    note_press(now, event_time);
}

void PageHandOvers::note_key_release(Clock::time_point now, std::uint32_t key, std::uint32_t event_time) {
    if (key >= m_keys.size()) return;
    Key& k = m_keys[key];
    // A release before the last press or release heard of the key is the view's copy of an earlier one,
    // handed back after the key went down again.
    if (k.last && now - k.last->at < kSamePressSpan && ahead(event_time, k.last->time) < 0) return;
    k = Key{false, Seen{event_time, now}};
}

void PageHandOvers::note_keyboard_lost() {
    for (Key& k : m_keys)
        k.down = false;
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
