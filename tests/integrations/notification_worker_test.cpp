#include "integrations/notification_worker.h"

#include <gtest/gtest.h>

#include "base/diagnostics.h"
#include "notification_fixture.h"

namespace korvane::integrations {
namespace {

class NotificationWorkerTest : public testing::NotificationTest {
protected:
    fw::ToastId toast(std::uint32_t n) { return fw::ToastId{headless::HeadlessToasts::kServer, n}; }
    Json ready() { return call("desktop_notification_ready").value(); }
    // The worker handles one thing at a time: once a request made now is answered, the click before
    // it has been handled to its end, its event included.
    void settle() { ASSERT_EQ(call("desktop_notification_permission").result, R"("granted")"); }
};

TEST_F(NotificationWorkerTest, AClickBringsTheMainWindowRecordsTheThingAndWakesThePage) {
    ASSERT_EQ(call("desktop_send_notification", send_args("r1", "thing-1")).result, "true");
    toasts().click(toast(1));
    ASSERT_TRUE(wait_for_presented(1));
    EXPECT_EQ(ready(), Json({{"token", 1}, {"thingId", "thing-1"}}));
    EXPECT_EQ(call("desktop_notification_ready").result, R"({"token":1,"thingId":"thing-1"})");

    toasts().click(toast(1));
    ASSERT_TRUE(wait_for_presented(2));
    EXPECT_EQ(ready(), Json({{"token", 2}, {"thingId", "thing-1"}}));
    // An older token leaves the newer click pending; its own token clears it.
    EXPECT_EQ(call("desktop_notification_acknowledge", R"({"token":1})").result, "null");
    EXPECT_EQ(ready()["token"], 2);
    EXPECT_EQ(call("desktop_notification_acknowledge", R"({"token":2})").result, "null");
    EXPECT_EQ(ready(), Json());
    EXPECT_EQ(call("desktop_notification_acknowledge", R"({"token":2})").result, "null");

    settle();
    const std::vector<headless::EmitRecord> events = click_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].label, "main");
    EXPECT_TRUE(events[0].payload.is_null());
}

TEST_F(NotificationWorkerTest, AClickWithoutThingIdWakesButRecordsNothing) {
    ASSERT_EQ(call("desktop_send_notification", send_args("plain")).result, "true");
    toasts().click(toast(1));
    ASSERT_TRUE(wait_for_presented(1));
    EXPECT_EQ(ready(), Json());
    settle();
    EXPECT_EQ(click_events().size(), 1u);
}

TEST_F(NotificationWorkerTest, ClicksCountOnlyForTheNewest128Toasts) {
    for (int n = 1; n <= 129; ++n) {
        ASSERT_EQ(
            call("desktop_send_notification", send_args("r" + std::to_string(n), "t" + std::to_string(n)))
                .result,
            "true");
    }
    toasts().click(toast(1));                 // pushed out by the 129th
    toasts().click(toast(999));               // never shown
    toasts().click(fw::ToastId{"other", 2});  // shown by another server
    toasts().click(toast(2));                 // still kept
    ASSERT_TRUE(wait_for_presented(1));
    EXPECT_EQ(presented(), 1);
    EXPECT_EQ(ready(), Json({{"token", 1}, {"thingId", "t2"}}));
    settle();
}

TEST_F(NotificationWorkerTest, AClickWhileTheActivationLockIsPoisonedOnlyWritesALine) {
    ASSERT_EQ(call("desktop_send_notification", send_args("r1", "thing-1")).result, "true");
    ASSERT_EQ(call("desktop_send_notification", send_args("r2")).result, "true");
    test::poison(state().activation);
    ScopedDiagCapture capture;
    toasts().click(toast(1));
    toasts().click(toast(2));  // no thing id: no lock taken, so it still shows the window
    ASSERT_TRUE(wait_for_presented(1));
    settle();
    EXPECT_EQ(presented(), 1);
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>{
                  "Notification activation state failed: poisoned lock: another task failed inside"});
}

TEST_F(NotificationWorkerTest, AClickWhoseEventCannotBeDeliveredStillRecordsAndWritesALine) {
    ASSERT_EQ(call("desktop_send_notification", send_args("r1", "thing-1")).result, "true");
    backend().fail(headless::Op::Emit, "the page is gone", "main");
    ScopedDiagCapture capture;
    toasts().click(toast(1));
    ASSERT_TRUE(wait_for_presented(1));
    settle();
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>{"Notification activation wake-up failed: the page is gone"});
    // The page reads the click when its window next gains the focus.
    EXPECT_EQ(ready(), Json({{"token", 1}, {"thingId", "thing-1"}}));
}

TEST_F(NotificationWorkerTest, AWorkerThatDiesAnswersTheClosedChannelTexts) {
    ASSERT_EQ(call("desktop_notification_permission").result, R"("granted")");
    toasts().throw_on_show(true);
    ScopedDiagCapture capture;
    EXPECT_EQ(call("desktop_send_notification", send_args("r1")).error_text(),
              "channel is empty and sending half is closed");
    EXPECT_EQ(call("desktop_notification_permission").error_text(), "sending on a closed channel");
    EXPECT_EQ(call("desktop_send_notification", send_args("r1")).error_text(), "sending on a closed channel");
}

// How a start fails, and what later requests answer: a platform that refused is asked again by each
// of them (a session bus may have turned up since); a worker that died or never reported is not
// started a second time, and every later request answers the same text.
struct StartFailure {
    const char* name;
    std::function<void(headless::HeadlessToasts&)> arrange;
    bool held;  // the start does not report: the clock runs out
    const char* error;
    bool started_again;
};

class NotificationWorkerStartTest : public testing::NotificationTest,
                                    public ::testing::WithParamInterface<StartFailure> {};

TEST_P(NotificationWorkerStartTest, LaterRequestsAnswerTheStartFailure) {
    const StartFailure& failure = GetParam();
    failure.arrange(toasts());
    ScopedDiagCapture capture;
    if (failure.held) {
        std::future<headless::Answer> first = invoke("desktop_notification_permission");
        // The time runs out only once the worker is inside its start, so the start is counted.
        ASSERT_TRUE(toasts().wait_for_start_reached(testing::kWait));
        let_reply_time_pass();
        std::optional<headless::Answer> answer = headless::wait_for(first, testing::kWait);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->error_text(), failure.error);
        toasts().release_start();  // a late start finds its queue closed and ends
    } else {
        EXPECT_EQ(call("desktop_notification_permission").error_text(), failure.error);
    }
    EXPECT_EQ(call("desktop_send_notification", send_args("r1")).error_text(), failure.error);
    EXPECT_EQ(call("desktop_request_notification_permission").error_text(), failure.error);
    EXPECT_EQ(toasts().clients_started(), failure.started_again ? 3 : 1);
    if (!failure.started_again) return;

    // The platform can start now: the next request's worker serves it and every later one.
    toasts().refuse_start(std::nullopt);
    EXPECT_EQ(call("desktop_notification_permission").result, R"("granted")");
    EXPECT_EQ(call("desktop_send_notification", send_args("r1")).result, "true");
    EXPECT_EQ(toasts().clients_started(), 4);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, NotificationWorkerStartTest,
    ::testing::Values(
        StartFailure{"PlatformRefuses",
                     [](headless::HeadlessToasts& toasts) { toasts.refuse_start("no session bus"); }, false,
                     "no session bus", true},
        StartFailure{"WorkerGoneBeforeItsReply",
                     [](headless::HeadlessToasts& toasts) { toasts.throw_on_start(true); }, false,
                     "channel is empty and sending half is closed", false},
        StartFailure{"StartNotReportedIn10s", [](headless::HeadlessToasts& toasts) { toasts.hold_start(); },
                     true, "timed out waiting on channel", false}),
    [](const ::testing::TestParamInfo<StartFailure>& failure_info) {
        return std::string(failure_info.param.name);
    });

}  // namespace
}  // namespace korvane::integrations
