/*
 * Exercises the bookkeeping of sessions that belong to one page: admitting them under an id,
 * reaching them, cancelling them and sweeping them all. A cancel that arrives before its begin
 * leaves a tombstone, which the next begin with that id uses up. Live sessions and tombstones sit
 * in separate locked maps, each with its own limit and ageing rule. Time is passed in as an
 * argument, so the tests choose exact moments and never wait.
 */
#include "desktop/owned_sessions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/test_values.h"

namespace korvane::desktop {
namespace {

using namespace std::chrono_literals;

// The rules of a kind with an age limit; the sync subscriptions' kind has none (`max_age` absent).
SessionRules rules(std::optional<std::chrono::seconds> max_age = 600s) {
    // Both limits are 2, so a third entry is enough to reach them. The texts are the errors a
    // refused call returns, which lets a test tell the reasons apart.
    return SessionRules{.max_live = 2,
                        .max_age = max_age,
                        .max_tombstones = 2,
                        .tombstone_lifetime = 60s,
                        .max_id_bytes = 4,
                        .id_invalid = "ID_INVALID",
                        .cancelled = "CANCELLED",
                        .owner_mismatch = "OWNER_MISMATCH",
                        .busy = "BUSY",
                        .not_found = "NOT_FOUND",
                        .cancel_busy = "CANCEL_BUSY"};
}

struct Counted : OwnedSession {
    int value = 0;
};

// An owner is a label and a number, and both have to match.
const SessionOwner kMain{"main", 1};
const SessionOwner kTray{"tray", 1};
const fw::MonoTime kStart{};

class OwnedSessionsTest : public ::testing::Test {
protected:
    Result<void> begin(const std::string& id, const SessionOwner& owner = kMain, fw::MonoTime at = kStart,
                       const fw::AbortHandle& task = {}) {
        // The inner braces fill the OwnedSession base in its order of owner, time and task; 7 is
        // the value that with_own reads back. The callback counts starts, so a refused begin can
        // be shown to have started nothing.
        return m_sessions.admit(id, Counted{{owner, at, task}, 7}, [&] { ++m_started; });
    }
    std::size_t live_count() {
        return *m_sessions.live().with_lock(
            [](OwnedSessions<Counted>::LiveMap& live) { return live.size(); });
    }

    OwnedSessions<Counted> m_sessions{rules()};
    int m_started = 0;
};

TEST_F(OwnedSessionsTest, ACancelAheadOfItsBeginStopsThatOneBeginOnly) {
    ASSERT_TRUE(m_sessions.cancel("a", kMain, kStart).has_value());
    ASSERT_TRUE(m_sessions.cancel("b", kTray, kStart).has_value());
    EXPECT_EQ(begin("a").error(), "CANCELLED");
    // The tombstone belongs to the tray, so a begin from main gets the mismatch and not the
    // cancellation. It is used up all the same, as the second begin of "b" succeeds.
    EXPECT_EQ(begin("b").error(), "OWNER_MISMATCH");
    EXPECT_EQ(m_started, 0);
    EXPECT_TRUE(begin("a").has_value());
    EXPECT_TRUE(begin("b").has_value());
    EXPECT_EQ(m_started, 2);
}

TEST_F(OwnedSessionsTest, OnlyTheOwnerReachesOrCancelsALiveSession) {
    ASSERT_TRUE(begin("a").has_value());
    const auto value = [](Counted& session) -> Result<int> { return session.value; };
    EXPECT_EQ(*m_sessions.with_own("a", kMain, value), 7);
    EXPECT_EQ(m_sessions.with_own("a", kTray, value).error(), "OWNER_MISMATCH");
    // The same label with another number counts as a different owner.
    EXPECT_EQ(m_sessions.with_own("a", SessionOwner{"main", 2}, value).error(), "OWNER_MISMATCH");
    EXPECT_EQ(m_sessions.with_own("z", kMain, value).error(), "NOT_FOUND");
    EXPECT_EQ(m_sessions.cancel("a", kTray, kStart).error(), "OWNER_MISMATCH");
    EXPECT_TRUE(m_sessions.cancel("a", kMain, kStart).has_value());
    EXPECT_EQ(live_count(), 0u);
}

TEST_F(OwnedSessionsTest, AgedSessionsMakeRoomOnlyWhenTheKindHasAnAgeLimit) {
    const fw::AbortHandle old_task;
    ASSERT_TRUE(begin("a", kMain, kStart, old_task).has_value());
    ASSERT_TRUE(begin("b", kMain, kStart + 600s).has_value());
    EXPECT_EQ(begin("b", kMain, kStart + 600s).error(), "BUSY");  // the id is live
    EXPECT_EQ(begin("c", kMain, kStart + 600s).error(), "BUSY");  // "a" is 600 s old, not older
    // At 601 s "a" is past its 600 s limit, so it is dropped to make room and its task is aborted
    // with it.
    EXPECT_TRUE(begin("c", kMain, kStart + 601s).has_value());
    EXPECT_TRUE(old_task.is_aborted());

    OwnedSessions<Counted> ageless{rules(std::nullopt)};
    for (const char* id : {"a", "b"})
        ASSERT_TRUE(ageless.admit(id, Counted{{kMain, kStart, {}}, 0}, [] {}).has_value());
    // Without an age limit even a session 24 hours old keeps its place, so the third is refused.
    EXPECT_EQ(ageless.admit("c", Counted{{kMain, kStart + 24h, {}}, 0}, [] {}).error(), "BUSY");
}

TEST_F(OwnedSessionsTest, TombstonesAreBoundedAndAgeOutWhenTheNextIsRecorded) {
    ASSERT_TRUE(m_sessions.cancel("a", kMain, kStart).has_value());
    ASSERT_TRUE(m_sessions.cancel("b", kMain, kStart + 30s).has_value());
    // At 59 s both places are taken, by "a" from 0 s and "b" from 30 s. A tombstone expires on
    // reaching its 60 s lifetime, while a session has to be older than its limit.
    EXPECT_EQ(m_sessions.cancel("c", kMain, kStart + 59s).error(), "CANCEL_BUSY");
    EXPECT_TRUE(m_sessions.cancel("c", kMain, kStart + 60s).has_value());  // "a" has aged out
    EXPECT_TRUE(begin("a").has_value());
    EXPECT_EQ(begin("b").error(), "CANCELLED");
}

TEST_F(OwnedSessionsTest, TheSweepAbortsEverySessionAndSkipsAPoisonedPart) {
    const fw::AbortHandle task;
    ASSERT_TRUE(begin("a", kMain, kStart, task).has_value());
    ASSERT_TRUE(m_sessions.cancel("t", kMain, kStart).has_value());
    // With the tombstones unreadable a begin cannot know whether it was cancelled, so it is
    // refused; the sweep still has to clear and abort the live sessions.
    test::poison(m_sessions.cancelled());
    EXPECT_EQ(begin("b").error(), "DESKTOP_STATE_UNAVAILABLE");
    m_sessions.cancel_all();
    EXPECT_EQ(live_count(), 0u);
    EXPECT_TRUE(task.is_aborted());

    OwnedSessions<Counted> other{rules()};
    ASSERT_TRUE(other.cancel("t", kMain, kStart).has_value());
    // The reverse case: the live map is the poisoned one, and the tombstones must still be
    // cleared.
    test::poison(other.live());
    other.cancel_all();
    EXPECT_EQ(*other.cancelled().with_lock([](SessionTombstoneMap& cancelled) { return cancelled.size(); }),
              0u);
}

TEST(SessionRules, AnIdIsOneToMaxIdBytesLong) {
    EXPECT_EQ(rules().check_id("").error(), "ID_INVALID");
    EXPECT_TRUE(rules().check_id("abcd").has_value());
    EXPECT_EQ(rules().check_id("abcde").error(), "ID_INVALID");
}

}  // namespace
}  // namespace korvane::desktop
