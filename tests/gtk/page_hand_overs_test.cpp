// One window's rule for what its page hands to the system's handler, on a clock of the test's own: a
// press of the person's lets one hand-over go soon after it, and without one a hand-over goes only
// once every five seconds. A key held down is one press however the X server repeats it, and a press
// counts after any time without one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/gtk/page_hand_overs.h"

namespace korvane::gtk {
namespace {

using namespace std::chrono_literals;

// A press of a mouse button, or a key going down or up, noted at `at` with the X server's time
// `event_time`; the window losing the keyboard at `at`; or a hand-over asked for at `at` and whether
// it may go.
struct Step {
    enum Kind { Press, KeyDown, KeyUp, Lost, Ask } kind;
    std::chrono::milliseconds at;
    std::uint32_t key = 0;
    std::uint32_t event_time = 0;
    bool goes = false;
};

Step press(std::chrono::milliseconds at, std::uint32_t event_time) {
    return {Step::Press, at, 0, event_time};
}
Step key_down(std::chrono::milliseconds at, std::uint32_t key, std::uint32_t event_time) {
    return {Step::KeyDown, at, key, event_time};
}
Step key_up(std::chrono::milliseconds at, std::uint32_t key, std::uint32_t event_time) {
    return {Step::KeyUp, at, key, event_time};
}
Step keyboard_lost(std::chrono::milliseconds at) {
    return {Step::Lost, at};
}
Step ask(std::chrono::milliseconds at, bool goes) {
    return {Step::Ask, at, 0, 0, goes};
}

struct Case {
    std::string what;
    std::vector<Step> steps;
};

// Plays each case on a rule of its own and compares what went with what should have.
void play(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PageHandOvers hand_overs;
        const PageHandOvers::Clock::time_point start{};
        std::vector<bool> went;
        std::vector<bool> expected;
        for (const Step& step : c.steps) {
            const auto now = start + step.at;
            switch (step.kind) {
                case Step::Press:
                    hand_overs.note_press(now, step.event_time);
                    break;
                case Step::KeyDown:
                    hand_overs.note_key_press(now, step.key, step.event_time);
                    break;
                case Step::KeyUp:
                    hand_overs.note_key_release(now, step.key, step.event_time);
                    break;
                case Step::Lost:
                    hand_overs.note_keyboard_lost();
                    break;
                case Step::Ask:
                    went.push_back(hand_overs.admit(now));
                    expected.push_back(step.goes);
                    break;
            }
        }
        std::vector<std::size_t> wrong;
        for (std::size_t i = 0; i < went.size() && i < expected.size(); ++i) {
            if (went[i] != expected[i]) wrong.push_back(i);
        }
        EXPECT_EQ(went, expected) << wrong.size() << " of " << expected.size()
                                  << " asks went otherwise, the first at ask "
                                  << (wrong.empty() ? 0 : wrong[0]);
    }
}

TEST(PageHandOvers, APressLetsOneHandOverGoSoonAfterItAndWithoutOneOnlyOnceEveryFiveSeconds) {
    play({
        {"without a press: the first, then one again only five seconds after the last that went",
         {ask(0ms, true), ask(1s, false), ask(4999ms, false), ask(5s, true), ask(6s, false),
          ask(9999ms, false), ask(10s, true)}},
        {"a press lets one go while the interval runs, and is used up by it",
         {ask(0ms, true), press(1s, 1000), ask(1s, true), ask(1s, false), ask(4s, false), press(4s, 4000),
          ask(4500ms, true), ask(4500ms, false)}},
        {"a press that a hand-over went on does not start the interval",
         {press(0ms, 1000), ask(0ms, true), ask(1s, true), ask(2s, false)}},
        {"a press licenses a hand-over up to five seconds after it, none later",
         {ask(0ms, true), press(0ms, 1000), ask(4999ms, true), press(5s, 6000), ask(10s, true),
          ask(10s, false)}},
        {"a press of any age is none once five seconds have passed, before any hand-over",
         {press(0ms, 1000), ask(5s, true), ask(5s, false), ask(9999ms, false)}},
        {"a press noted again with its own time (the view's copy of an unhandled key) lets nothing more go",
         {ask(0ms, true), press(1s, 1000), ask(1s, true), press(1400ms, 1000), ask(1400ms, false)}},
        {"nor does one older than the last, handed back after a later press",
         {ask(0ms, true), press(1s, 1000), press(1100ms, 1100), ask(1100ms, true), press(1400ms, 1000),
          ask(1400ms, false), press(2s, 2000), ask(2s, true)}},
        {"the windowing system's times wrap: a press after the wrap is a new one",
         {ask(0ms, true), press(1s, 0xFFFFFF00u), ask(1s, true), press(2s, 0x100u), ask(2s, true),
          press(3s, 0xFFFFFF80u), ask(3s, false)}},
    });
}

constexpr std::uint32_t kA = 38;
constexpr std::uint32_t kS = 39;

// Steps in which the X server repeats the key `key`, held down since `down` (milliseconds on both
// clocks), as it does by default: after 660 ms, every 40 ms, until `until`; after each the page asks,
// in vain. With `pairs` each repeat is a release and a press of one time (no detectable auto-repeat).
std::vector<Step> repeats(std::uint32_t key, int down, int until, bool pairs) {
    std::vector<Step> steps;
    for (int ms = down + 660; ms < until; ms += 40) {
        const std::chrono::milliseconds at(ms);
        const auto time = static_cast<std::uint32_t>(ms);
        if (pairs) steps.push_back(key_up(at, key, time));
        steps.push_back(key_down(at, key, time));
        steps.push_back(ask(at, false));
    }
    return steps;
}

std::vector<Step> joined(std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> steps;
    for (const auto& part : parts)
        steps.insert(steps.end(), part.begin(), part.end());
    return steps;
}

TEST(PageHandOvers, AKeyHeldDownIsOnePressHoweverTheXServerRepeatsIt) {
    std::vector<Case> cases;
    for (const bool pairs : {false, true}) {
        cases.push_back(
            {pairs ? "held two seconds, repeated as release and press pairs of one time: one press"
                   : "held two seconds, repeated as presses alone (detectable auto-repeat): one press",
             joined({{ask(0ms, true), key_down(1s, kA, 1000), ask(1s, true)},
                     repeats(kA, 1000, 3000, pairs),
                     {key_up(3000ms, kA, 3000), ask(3000ms, false), key_down(3500ms, kA, 3500),
                      ask(3500ms, true), key_up(3600ms, kA, 3600)}})});
    }
    cases.push_back(
        {"the view's copies of a press and a release, after the key's next event, are none of the key's",
         {ask(0ms, true), key_down(1s, kA, 1000), key_down(1002ms, kA, 1000), ask(1002ms, true),
          ask(1002ms, false), key_up(1100ms, kA, 1100), key_down(1102ms, kA, 1000), ask(1102ms, false),
          key_up(1103ms, kA, 1100), key_down(1500ms, kA, 1500), ask(1500ms, true), key_up(1502ms, kA, 1100),
          key_down(2160ms, kA, 2160), ask(2160ms, false), key_up(2200ms, kA, 2200),
          key_down(2500ms, kA, 2500), ask(2500ms, true)}});
    cases.push_back({"two keys held together are a press each; the X server repeats the last",
                     joined({{ask(0ms, true), key_down(1s, kA, 1000), ask(1s, true),
                              key_down(1200ms, kS, 1200), ask(1200ms, true)},
                             repeats(kS, 1200, 2000, false),
                             {key_up(2000ms, kA, 2000), ask(2000ms, false), key_down(2020ms, kS, 2020),
                              ask(2020ms, false), key_up(2100ms, kS, 2100), ask(2100ms, false)}})});
    cases.push_back(
        {"a key down when the window lost the keyboard, released elsewhere: its next press is new",
         {ask(0ms, true), key_down(1s, kA, 1000), ask(1s, true), keyboard_lost(1500ms),
          key_down(2s, kA, 2000), ask(2s, true), ask(2s, false)}});
    cases.push_back(
        {"a key whose release the window never saw is new again once quiet for a few seconds by both "
         "clocks, not when a held-up main loop takes in its repeat late",
         {ask(0ms, true), key_down(1s, kA, 1000), ask(1s, true), key_down(4500ms, kA, 1040),
          ask(4500ms, false), ask(8s, true), key_down(9s, kA, 9000), ask(9s, true), ask(9s, false)}});
    play(cases);
}

constexpr auto kDay = std::chrono::milliseconds(24h);
constexpr std::uint32_t kServerStart = 1000;

// The X server's time at `at` on the test's clock: it wraps after 49.7 days.
std::uint32_t x_time(std::chrono::milliseconds at) {
    return static_cast<std::uint32_t>(kServerStart + static_cast<std::uint64_t>(at.count()));
}

TEST(PageHandOvers, APressCountsAfterAnyTimeWithoutOne) {
    std::vector<Step> daily{press(0ms, x_time(0ms)), ask(0ms, true)};
    for (int day = 25; day < 25 + 60; ++day) {
        const auto morning = day * kDay;
        const auto pressed = morning + 1s;
        daily.insert(daily.end(), {ask(morning, true), press(pressed, x_time(pressed)), ask(pressed, true),
                                   ask(pressed, false)});
    }
    const auto later = 25 * kDay;
    play({
        {"one press a day for 60 days after 25 days without one: each lets one hand-over go",
         std::move(daily)},
        {"after 25 days without one, a press seen again milliseconds later is still that one",
         {press(0ms, x_time(0ms)), ask(0ms, true), ask(later, true), press(later + 1s, x_time(later + 1s)),
          ask(later + 1s, true), press(later + 1003ms, x_time(later + 1s)), ask(later + 1003ms, false)}},
        {"a press seen again is that one up to a few seconds after it, and by then a new one",
         {ask(0ms, true), press(1s, 1000), ask(1s, true), press(1s + kSamePressSpan - 1ms, 1000),
          ask(1s + kSamePressSpan - 1ms, false), press(1s + kSamePressSpan, 1000),
          ask(1s + kSamePressSpan, true)}},
        {"keys, released or not, after 25 days without a press",
         {key_down(0ms, kA, x_time(0ms)), key_up(100ms, kA, x_time(100ms)),
          key_down(200ms, kS, x_time(200ms)), ask(200ms, true), ask(later, true),
          key_down(later + 1s, kA, x_time(later + 1s)), ask(later + 1s, true), ask(later + 1s, false),
          key_down(later + 2s, kS, x_time(later + 2s)), ask(later + 2s, true), ask(later + 2s, false)}},
    });
}

}  // namespace
}  // namespace korvane::gtk
