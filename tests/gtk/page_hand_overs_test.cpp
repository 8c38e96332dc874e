// One window's rule for what its page hands to the system's handler, on a clock of the test's own: a
// press of the person's lets one hand-over go soon after it, and without one a hand-over goes only
// once every five seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/gtk/opener.h"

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
