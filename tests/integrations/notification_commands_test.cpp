/*
 * Drives the notification commands through a headless application and compares the text each one
 * answers, covering delivery, permission, the reply time, caller checks, poisoned locks and the
 * settings page. A call names a window label and a page, passes through the command table to the
 * state and the worker, and the recording toast client shows what came out. Each fixture test
 * starts its own application, so toasts and delivered keys do not carry over. The delivery key
 * test needs no application and calls the key function directly.
 */
#include "integrations/notification_commands.h"

#include <gtest/gtest.h>

#include "base/diagnostics.h"
#include "notification_fixture.h"

namespace korvane::integrations {
namespace {

using testing::local_page;
using testing::service_page;

class NotificationCommandsTest : public testing::NotificationTest {};

TEST_F(NotificationCommandsTest, TwoSendsOfOneIdShowOnceAndOtherIdsShowAgain) {
    EXPECT_EQ(call("desktop_send_notification", send_args("r1")).result, "true");
    // A repeat is no error: the first send recorded the key of this origin and r1, so this one
    // answers false and shows nothing.
    EXPECT_EQ(call("desktop_send_notification", send_args("r1")).result, "false");
    // A pop-over on the service's origin may send too; the key is the page origin's, not the window's.
    EXPECT_EQ(
        call("desktop_send_notification", send_args("r1"), "tray", service_page("/desktop/tray")).result,
        "false");
    EXPECT_EQ(
        call("desktop_send_notification", send_args("r2"), "quick-add", service_page("/desktop/quick-add"))
            .result,
        "true");
    const std::vector<fw::ToastContent> shown = toasts().shown();
    // An ASSERT, because the indexing below would read past the end if a toast were missing.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].title, "Due: r1");
    EXPECT_EQ(shown[0].body, "Body of r1");
    EXPECT_EQ(shown[1].title, "Due: r2");
    // The name has 15 characters, the most Linux keeps for a thread name beside its closing null.
    EXPECT_EQ(toasts().start_thread_name(), "korvane-notific");
}

TEST_F(NotificationCommandsTest, EmptyTextsAreAcceptedAndANullThingIdIsNone) {
    EXPECT_EQ(call("desktop_send_notification", R"({"id":"","title":"","body":"","thingId":null})").result,
              "true");
    ASSERT_EQ(toasts().shown().size(), 1u);
    EXPECT_EQ(toasts().shown()[0].body, "");
}

TEST_F(NotificationCommandsTest, WithoutPermissionNothingIsRecordedAndNothingIsCached) {
    toasts().set_enabled(false);
    // Asking for the permission answers the same as reading it. Answers are JSON text, so the
    // quotes belong to the expected string.
    for (const char* command :
         {"desktop_notification_permission", "desktop_request_notification_permission"}) {
        EXPECT_EQ(call(command).result, R"("denied")") << command;
    }
    EXPECT_EQ(call("desktop_send_notification", send_args("r1")).error_text(),
              "Notification permission not granted");
    EXPECT_TRUE(toasts().shown().empty());

    toasts().set_enabled(true);
    EXPECT_EQ(call("desktop_notification_permission").result, R"("granted")");
    // The refused send above left no key behind, so the same id is not taken for a duplicate once
    // permission is there.
    EXPECT_EQ(call("desktop_send_notification", send_args("r1")).result, "true");
    EXPECT_EQ(toasts().shown().size(), 1u);
}

TEST_F(NotificationCommandsTest, ASlowToastTimesOutRecordsNothingAndIsStillShownLater) {
    // Without this call the send would have to start the worker first, and the sleeper awaited
    // below could be the wait for that start instead of the wait for the toast.
    ASSERT_EQ(call("desktop_notification_permission").result, R"("granted")");  // the worker runs
    toasts().hold_show();
    // invoke gives a future at once; call would block here, since the manual clock moves only when
    // this test advances it.
    std::future<headless::Answer> send = invoke("desktop_send_notification", send_args("r1"));
    let_reply_time_pass();
    std::optional<headless::Answer> answer = headless::wait_for(send, testing::kWait);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->error_text(), "timed out waiting on channel");

    toasts().release_show();
    ASSERT_TRUE(toasts().wait_for_shown(1, testing::kWait));
    // The late toast did not record its key: the same id shows a second toast.
    EXPECT_EQ(call("desktop_send_notification", send_args("r1")).result, "true");
    EXPECT_EQ(toasts().shown().size(), 2u);
}

TEST_F(NotificationCommandsTest, AnAbortedSendStopsWaitingAtOnce) {
    ASSERT_EQ(call("desktop_notification_permission").result, R"("granted")");
    toasts().hold_show();
    std::future<headless::Answer> send = invoke("desktop_send_notification", send_args("r1"));
    // A sleeper on the clock proves the send has reached its wait. The clock is not advanced in
    // this test, so only the abort can end that wait.
    ASSERT_TRUE(m_clock->wait_for_sleepers(1, testing::kWait));
    // A runtime that shuts down aborts its tasks; the waiting send must not hold it for 10 s.
    app().runtime().abort_all();
    EXPECT_TRUE(app().runtime().wait_idle(testing::kWait));
    // Lets the worker out of the held call before TearDown shuts the application down.
    toasts().release_show();
}

TEST_F(NotificationCommandsTest, CallerChecksAnswerTheirSentences) {
    static const struct {
        const char* command;
        const char* args;
        const char* label;
        // True puts the caller on the local origin, false on the service's. The first two rows
        // fail on the window label, the last three on the origin although the label is main.
        bool local;
        const char* error;
    } cases[] = {
        {"desktop_notification_ready", "{}", "quick-add", false,
         "Notification activation requires the main window"},
        {"desktop_notification_acknowledge", R"({"token":1})", "tray", false,
         "Notification activation requires the main window"},
        {"desktop_send_notification", R"({"id":"a","title":"t","body":"b"})", "main", true,
         "Notification source belongs to an inactive environment"},
        {"desktop_notification_ready", "{}", "main", true,
         "Notification source belongs to an inactive environment"},
        {"desktop_notification_acknowledge", R"({"token":1})", "main", true,
         "Notification source belongs to an inactive environment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " from " + c.label);
        const Url page = c.local ? local_page() : service_page(std::string("/") + c.label);
        EXPECT_EQ(call(c.command, c.args, c.label, page).error_text(), c.error);
    }
    // The permission has no caller check.
    EXPECT_EQ(call("desktop_notification_permission", "{}", "main", local_page()).result, R"("granted")");
    EXPECT_TRUE(toasts().shown().empty());
}

TEST_F(NotificationCommandsTest, PoisonedLocksAnswerTheirSentencesEachTime) {
    test::poison(state().delivered_keys);
    // Two rounds show that the first failure does not clear the poison.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(call("desktop_send_notification", send_args("r1")).error_text(),
                  "Notification registry unavailable");
    }
    EXPECT_EQ(call("desktop_notification_ready").result, "null");  // the other lock is unaffected

    test::poison(state().activation);
    EXPECT_EQ(call("desktop_notification_ready").error_text(), "Notification activation state unavailable");
    EXPECT_EQ(call("desktop_notification_acknowledge", R"({"token":1})").error_text(),
              "Notification activation state unavailable");
}

TEST_F(NotificationCommandsTest, OpenSettingsStartsTheDesktopsProgramElseAsksTheOpener) {
    toasts().set_settings_program(true);
    EXPECT_EQ(call("desktop_open_notification_settings").result, "null");
    EXPECT_TRUE(backend().opened_urls().empty());

    // Called from the local page to show that this command, unlike a send, accepts that origin.
    toasts().set_settings_program(false);
    EXPECT_EQ(call("desktop_open_notification_settings", "{}", "main", local_page()).result, "null");
    EXPECT_EQ(backend().opened_urls(), std::vector<std::string>{"ms-settings:notifications"});

    backend().fail(headless::Op::OpenUrl, "no handler for ms-settings");
    EXPECT_EQ(call("desktop_open_notification_settings").error_text(), "no handler for ms-settings");

    // A program that fails to start is not treated as an absent one: the answer is its own error,
    // not the opener's.
    toasts().set_settings_program(Err("cannot start gnome-control-center"));
    EXPECT_EQ(call("desktop_open_notification_settings").error_text(), "cannot start gnome-control-center");
    // Each call asked the desktop for its settings program first.
    EXPECT_EQ(toasts().settings_requests(), 4);
}

TEST(NotificationText, DeliveryKeyIsTheCompactArrayOfOriginAndId) {
    static const struct {
        const char* origin;
        const char* id;
        // Raw strings, so the backslashes are part of the key: the five-character id a"b\c becomes
        // a\"b\\c inside its quotes. The escaping keeps a quote in an id from ending the string
        // early, so different pairs cannot run together into one key.
        const char* key;
    } cases[] = {
        {"https://korvane.example", "r1", R"(["https://korvane.example","r1"])"},
        {"https://korvane.example", "", R"(["https://korvane.example",""])"},
        {"http://127.0.0.1:8080", "a\"b\\c", R"(["http://127.0.0.1:8080","a\"b\\c"])"},
        {"https://korvane.example", "line\nbreak", R"(["https://korvane.example","line\nbreak"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(notification_delivery_key(c.origin, c.id), c.key);
    }
    // Equal ids from different origins must not suppress each other.
    EXPECT_NE(notification_delivery_key("https://a.example", "1"),
              notification_delivery_key("https://b.example", "1"));
}

}  // namespace
}  // namespace korvane::integrations
