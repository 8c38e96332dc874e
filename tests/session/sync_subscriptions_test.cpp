// Subscribe and unsubscribe: the order of the checks, the limit of live subscriptions, owners,
// tombstones of early unsubscribes with their limit and age, the sweep and unusable locks.
#include "session/sync_subscriptions.h"

#include <gtest/gtest.h>

#include "sync_fixture.h"

namespace korvane::session::testing {
namespace {

// Streams that stay open until the test ends.
class SyncSubscriptionsTest : public SyncTest {
protected:
    void SetUp() override {
        SyncTest::SetUp();
        m_service.route("GET", "/api/sync/events",
                        test::answers::event_stream({}, test::answers::StreamEnd::Stall));
        verify_session();
    }
};

TEST_F(SyncSubscriptionsTest, IdentityProbeAnswersBeforeTheIdCheck) {
    open_window("developer-settings");
    EXPECT_EQ(subscribe("", 1, "developer-settings").error_text(), "DESKTOP_CALLER_DENIED");
    EXPECT_EQ(subscribe("", 1, "main", m_generation + 1).error_text(), "DESKTOP_GENERATION_CHANGED");
    // A session cookie other than the verified one.
    ASSERT_TRUE(jar().set(session_cookie("T2")).has_value());
    EXPECT_EQ(subscribe("", 1).error_text(), "DESKTOP_REMOTE_AUTH_REQUIRED");
    ASSERT_TRUE(jar().set(session_cookie("T1")).has_value());

    static const struct {
        std::string id;
        bool accepted;
    } cases[] = {{"", false}, {std::string(101, 'a'), false}, {std::string(100, 'a'), true}, {"s", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id.size());
        headless::Answer answer = subscribe(c.id, 2);
        if (c.accepted) {
            EXPECT_TRUE(answer.ok()) << answer.error_text();
            EXPECT_EQ(answer.result, "null");
        } else {
            EXPECT_EQ(answer.error_text(), "DESKTOP_SYNC_ID_INVALID");
        }
    }
    EXPECT_EQ(live_count(), 2u);

    reset_http_state(app());
    EXPECT_EQ(subscribe("t", 3).error_text(), "DESKTOP_NOT_QUALIFIED");
    EXPECT_EQ(unsubscribe("t").error_text(), "DESKTOP_NOT_QUALIFIED");
}

TEST_F(SyncSubscriptionsTest, AtMostEightLiveAndNoLiveIdTwice) {
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(subscribe("s" + std::to_string(i), i).ok()) << i;
    EXPECT_EQ(subscribe("s8", 8).error_text(), "DESKTOP_SYNC_BUSY");
    ASSERT_TRUE(unsubscribe("s7").ok());
    // The owner itself may not subscribe a live id again.
    EXPECT_EQ(subscribe("s0", 9).error_text(), "DESKTOP_SYNC_BUSY");
    EXPECT_TRUE(subscribe("s8", 8).ok());
    EXPECT_EQ(live_count(), 8u);
}

TEST_F(SyncSubscriptionsTest, UnsubscribeStopsOnlyTheOwnersStream) {
    ASSERT_TRUE(subscribe("s", 1).ok());
    wait_for_messages(1, 1);
    EXPECT_EQ(unsubscribe("s", "quick-add").error_text(), "DESKTOP_SYNC_OWNER_MISMATCH");
    EXPECT_TRUE(is_live("s"));

    // Another generation of the same window: re-qualified and verified, the old stream still runs.
    const std::uint64_t old_generation = m_generation;
    qualify();
    verify_session();
    EXPECT_EQ(unsubscribe("s").error_text(), "DESKTOP_SYNC_OWNER_MISMATCH");
    EXPECT_TRUE(is_live("s"));
    EXPECT_EQ(unsubscribe("s", "main", old_generation).error_text(), "DESKTOP_GENERATION_CHANGED");

    // The sweep stops it; no message follows the stop.
    cancel_all_sync_subscriptions(app());
    EXPECT_FALSE(is_live("s"));
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(messages(1), std::vector<std::string>{R"({"event":"open"})"});
}

TEST_F(SyncSubscriptionsTest, EarlyUnsubscribeLeavesATombstoneForOneSubscribe) {
    static const struct {
        const char* name;
        const char* subscriber;
        const char* expected;
    } cases[] = {
        {"same window and generation", "main", "DESKTOP_SYNC_CANCELLED"},
        {"another window", "quick-add", "DESKTOP_SYNC_OWNER_MISMATCH"},
    };
    int channel = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = std::string("early-") + c.subscriber;
        headless::Answer unsubscribed = unsubscribe(id);
        ASSERT_TRUE(unsubscribed.ok()) << unsubscribed.error_text();
        EXPECT_EQ(unsubscribed.result, "null");
        EXPECT_EQ(subscribe(id, ++channel, c.subscriber).error_text(), c.expected);
        // Consumed: the next subscribe starts.
        EXPECT_TRUE(subscribe(id, ++channel, c.subscriber).ok());
        EXPECT_TRUE(messages(channel - 1).empty());
    }

    // A tombstone of an older generation.
    ASSERT_TRUE(unsubscribe("old").ok());
    qualify();
    verify_session();
    EXPECT_EQ(subscribe("old", ++channel).error_text(), "DESKTOP_SYNC_OWNER_MISMATCH");
    EXPECT_EQ(tombstone_count(), 0u);

    // Unsubscribe does not check the id's length; such ids are remembered too.
    EXPECT_TRUE(unsubscribe("").ok());
    EXPECT_TRUE(unsubscribe(std::string(101, 'x')).ok());
    EXPECT_EQ(tombstone_count(), 2u);
}

TEST_F(SyncSubscriptionsTest, TombstonesAreBoundedAndAgeOutOnlyWhenTheNextIsRecorded) {
    ASSERT_TRUE(subscribe("live", 1).ok());
    ASSERT_TRUE(unsubscribe("first").ok());
    m_clock->advance(30s);
    for (int i = 1; i < 128; ++i)
        ASSERT_TRUE(unsubscribe("t" + std::to_string(i)).ok()) << i;
    EXPECT_EQ(unsubscribe("one-more").error_text(), "DESKTOP_SYNC_CANCEL_BUSY");
    // Replacing a held id is no exception to the limit, but a live id is not a tombstone.
    EXPECT_EQ(unsubscribe("t1").error_text(), "DESKTOP_SYNC_CANCEL_BUSY");
    EXPECT_TRUE(unsubscribe("live").ok());
    EXPECT_FALSE(is_live("live"));

    // Sixty seconds on, "first" has expired but still stops its subscribe: nothing purged it yet.
    m_clock->advance(30s);
    EXPECT_EQ(subscribe("first", 2).error_text(), "DESKTOP_SYNC_CANCELLED");
    ASSERT_TRUE(unsubscribe("first").ok());  // 127 held before: room again
    EXPECT_EQ(tombstone_count(), 128u);

    // Once the other 127 are 60 seconds old, the next unsubscribe purges them.
    m_clock->advance(30s);
    EXPECT_TRUE(unsubscribe("fresh").ok());
    EXPECT_EQ(tombstone_count(), 2u);  // "first" (30 s old) and "fresh"
    EXPECT_EQ(subscribe("t5", 3).result, "null");
}

TEST_F(SyncSubscriptionsTest, SweepStopsEveryStreamAndForgetsTombstones) {
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(subscribe("s" + std::to_string(i), i, i == 0 ? "main" : "tray").ok());
    for (int i = 0; i < 3; ++i)
        wait_for_messages(i, 1);
    ASSERT_TRUE(unsubscribe("gone").ok());

    cancel_all_sync_subscriptions(app());
    EXPECT_EQ(live_count(), 0u);
    EXPECT_EQ(tombstone_count(), 0u);
    ASSERT_TRUE(wait_idle());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(messages(i).size(), 1u) << "only open for " << i;
    EXPECT_TRUE(subscribe("gone", 5).ok());
    EXPECT_TRUE(subscribe("s0", 6).ok());
}

TEST_F(SyncSubscriptionsTest, UnusableLocksAreReportedAndSkippedBySweep) {
    ASSERT_TRUE(subscribe("s", 1).ok());
    ASSERT_TRUE(unsubscribe("t").ok());
    poison(sync_state().sessions().cancelled());
    EXPECT_EQ(subscribe("u", 2).error_text(), "DESKTOP_STATE_UNAVAILABLE");
    EXPECT_EQ(unsubscribe("u").error_text(), "DESKTOP_STATE_UNAVAILABLE");
    // A live id never needs the cancelled map.
    EXPECT_TRUE(unsubscribe("s").ok());

    cancel_all_sync_subscriptions(app());  // the live part still runs
    EXPECT_EQ(live_count(), 0u);

    poison(sync_state().sessions().live());
    EXPECT_EQ(subscribe("w", 4).error_text(), "DESKTOP_STATE_UNAVAILABLE");
    EXPECT_EQ(unsubscribe("w").error_text(), "DESKTOP_STATE_UNAVAILABLE");
    cancel_all_sync_subscriptions(app());
}

TEST_F(SyncSubscriptionsTest, AnEndingStreamRemovesOnlyItsOwnEntry) {
    // A stream that ends after an unsubscribe and a new subscribe of the same id must leave the new
    // subscription in place.
    const fw::AbortHandle old_task;
    const fw::AbortHandle new_task;
    ASSERT_TRUE(sync_state()
                    .sessions()
                    .live()
                    .with_lock([&](SyncSubscriptions::LiveMap& live) {
                        live["s"] = SyncSubscription{{"main", 1}, {}, new_task};
                    })
                    .has_value());
    remove_sync_subscription(app(), "s", old_task);
    EXPECT_TRUE(is_live("s"));
    remove_sync_subscription(app(), "s", new_task);
    EXPECT_FALSE(is_live("s"));
}

}  // namespace
}  // namespace korvane::session::testing
