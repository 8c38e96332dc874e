// One window's rule for what its page hands to the system's handler, on a clock of the test's own: a
// press of the person's lets one hand-over go soon after it, and without one a hand-over goes only
// once every five seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/gtk/page_hand_overs.h"

namespace korvane::gtk {
namespace {

using namespace std::chrono_literals;

// A press noted at `at` with the windowing system's time `event_time`, or a hand-over asked for at
// `at` and whether it may go.
struct Step {
    enum Kind { Press, Ask } kind;
    std::chrono::milliseconds at;
    std::uint32_t event_time = 0;
    bool goes = false;
};

Step press(std::chrono::milliseconds at, std::uint32_t event_time) {
    return {Step::Press, at, event_time};
}
Step ask(std::chrono::milliseconds at, bool goes) {
    return {Step::Ask, at, 0, goes};
}

TEST(PageHandOvers, APressLetsOneHandOverGoSoonAfterItAndWithoutOneOnlyOnceEveryFiveSeconds) {
    const struct {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PageHandOvers hand_overs;
        const PageHandOvers::Clock::time_point start{};
        std::vector<bool> went;
        std::vector<bool> expected;
        for (const Step& step : c.steps) {
            if (step.kind == Step::Press) {
                hand_overs.note_press(start + step.at, step.event_time);
            } else {
                went.push_back(hand_overs.admit(start + step.at));
                expected.push_back(step.goes);
            }
        }
        EXPECT_EQ(went, expected);
    }
}

}  // namespace
}  // namespace korvane::gtk
