// Begin, read and cancel of downloads: the order of begin's checks, reading to the end, the limit
// of live sessions and their age, owners, cancelled ids with their limit and age, cancels that meet
// a waiting begin or read, the identity sweep and unusable locks.
#include "transfer/download_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>

#include "download_fixture.h"
#include "session/login_state.h"

namespace korvane::transfer::testing {
namespace {

constexpr const char* kKey = "things/u1/a.png";

class DownloadCommandsTest : public DownloadTest {
protected:
    void SetUp() override {
        DownloadTest::SetUp();
        store(kKey, std::string(600'000, 'x'), {{"Content-Type", "image/png"}});
    }
};

TEST_F(DownloadCommandsTest, BeginChecksIdentityThenKeyThenId) {
    test::open_test_window(app(), "developer-settings", local_page());
    EXPECT_EQ(begin("", "bad", "developer-settings").error_text(), "DESKTOP_CALLER_DENIED");
    EXPECT_EQ(begin("", "bad", "main", m_generation + 1).error_text(), "DESKTOP_GENERATION_CHANGED");
    // The session cookie differs from the one the bridge verified.
    set_session_cookie("T2");
    EXPECT_EQ(begin("", "bad").error_text(), "DESKTOP_REMOTE_AUTH_REQUIRED");
    set_session_cookie("T1");

    // Another owner's key is refused before the id is looked at.
    EXPECT_EQ(begin("", "things/u2/a.png").error_text(), "DESKTOP_ATTACHMENT_KEY_DENIED");
    static const struct {
        std::string id;
        bool accepted;
    } cases[] = {{"", false}, {std::string(101, 'd'), false}, {std::string(100, 'd'), true}, {"d", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id.size());
        headless::Answer answer = begin(c.id, kKey);
        if (c.accepted) {
            EXPECT_TRUE(answer.ok()) << answer.error_text();
        } else {
            EXPECT_EQ(answer.error_text(), "DESKTOP_DOWNLOAD_ID_INVALID");
        }
    }
    EXPECT_EQ(live_count(), 2u);
    // Read and cancel do not test the id's length.
    EXPECT_EQ(read("").error_text(), "DESKTOP_DOWNLOAD_NOT_FOUND");
    EXPECT_TRUE(cancel(std::string(101, 'd')).ok());

    session::reset_http_state(app());
    EXPECT_EQ(begin("d2", kKey).error_text(), "DESKTOP_NOT_QUALIFIED");
    EXPECT_EQ(read("d").error_text(), "DESKTOP_NOT_QUALIFIED");
    EXPECT_EQ(cancel("d").error_text(), "DESKTOP_NOT_QUALIFIED");
}

TEST_F(DownloadCommandsTest, ReadsPiecesToTheEndThenTheIdIsGone) {
    headless::Answer info = begin("d", kKey);
    ASSERT_TRUE(info.ok()) << info.error_text();
    EXPECT_EQ(info.result, R"({"contentType":"image/png","expectedSize":600000})");
    EXPECT_EQ(read_all("d"), std::string(600'000, 'x'));
    EXPECT_FALSE(is_live("d"));
    EXPECT_EQ(read("d").error_text(), "DESKTOP_DOWNLOAD_NOT_FOUND");
}

TEST_F(DownloadCommandsTest, AtMostFourLiveUnlessOneIsOlderThanTenMinutes) {
    ASSERT_TRUE(begin("d0", kKey).ok());
    m_clock->advance(300s);
    for (const char* id : {"d1", "d2", "d3"})
        ASSERT_TRUE(begin(id, kKey).ok()) << id;
    EXPECT_EQ(begin("d4", kKey).error_text(), "DESKTOP_DOWNLOAD_BUSY");
    // A live id is busy for its owner too.
    EXPECT_EQ(begin("d1", kKey).error_text(), "DESKTOP_DOWNLOAD_BUSY");

    // Exactly 600 s old is not yet too old.
    m_clock->advance(300s);
    EXPECT_EQ(begin("d4", kKey).error_text(), "DESKTOP_DOWNLOAD_BUSY");
    m_clock->advance(1s);
    ASSERT_TRUE(begin("d4", kKey).ok());
    EXPECT_FALSE(is_live("d0"));
    EXPECT_EQ(read("d0").error_text(), "DESKTOP_DOWNLOAD_NOT_FOUND");
    EXPECT_EQ(live_count(), 4u);
    EXPECT_EQ(read_all("d4").size(), 600'000u);
}

TEST_F(DownloadCommandsTest, OnlyTheOwnerReadsOrCancels) {
    ASSERT_TRUE(begin("d", kKey).ok());
    EXPECT_EQ(read("d", "quick-add").error_text(), "DESKTOP_DOWNLOAD_OWNER_MISMATCH");
    EXPECT_EQ(cancel("d", "tray").error_text(), "DESKTOP_DOWNLOAD_OWNER_MISMATCH");

    // A newer generation of the same window passes the bridge's checks but is not the owner.
    const std::uint64_t old_generation = m_generation;
    qualify();
    verify_session();
    EXPECT_EQ(read("d").error_text(), "DESKTOP_DOWNLOAD_OWNER_MISMATCH");
    EXPECT_EQ(cancel("d").error_text(), "DESKTOP_DOWNLOAD_OWNER_MISMATCH");
    EXPECT_EQ(read("d", "main", old_generation).error_text(), "DESKTOP_GENERATION_CHANGED");
    EXPECT_TRUE(is_live("d"));
}

TEST_F(DownloadCommandsTest, CancelBeforeBeginStopsThatBeginOnly) {
    static const struct {
        const char* label;
        const char* answer;
    } cases[] = {{"main", "DESKTOP_DOWNLOAD_ABORTED"}, {"quick-add", "DESKTOP_DOWNLOAD_OWNER_MISMATCH"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(cancel("early", c.label).ok());
        EXPECT_EQ(begin("early", kKey).error_text(), c.answer);
        // The tombstone was consumed.
        ASSERT_TRUE(begin("early", kKey).ok());
        ASSERT_TRUE(cancel("early").ok());
        EXPECT_FALSE(is_live("early"));
    }
    // No request left for the stopped begins: one authorisation per begin that started a worker.
    EXPECT_EQ(m_view.keys().size(), 2u);
}

TEST_F(DownloadCommandsTest, CancelledIdsAreBoundedAndAgeOnlyWhenACancelPurges) {
    for (int i = 0; i < 128; ++i)
        ASSERT_TRUE(cancel("c" + std::to_string(i)).ok()) << i;
    EXPECT_EQ(cancel("c128").error_text(), "DESKTOP_CANCEL_BUSY");
    EXPECT_EQ(cancel("c0").error_text(), "DESKTOP_CANCEL_BUSY");
    // A live id is cancelled whatever the list holds.
    ASSERT_TRUE(begin("live", kKey).ok());
    EXPECT_TRUE(cancel("live").ok());

    // Old entries still stop their begin until a cancel purges them.
    m_clock->advance(59s);
    EXPECT_EQ(begin("c0", kKey).error_text(), "DESKTOP_DOWNLOAD_ABORTED");
    EXPECT_TRUE(cancel("c0").ok());  // 127 entries: room for one more
    m_clock->advance(2s);
    EXPECT_EQ(begin("c1", kKey).error_text(), "DESKTOP_DOWNLOAD_ABORTED");
    EXPECT_TRUE(cancel("fresh").ok());  // purges the 126 left from the first minute
    EXPECT_TRUE(begin("c2", kKey).ok());
    EXPECT_EQ(begin("c0", kKey).error_text(), "DESKTOP_DOWNLOAD_ABORTED");
    EXPECT_EQ(begin("fresh", kKey).error_text(), "DESKTOP_DOWNLOAD_ABORTED");
}

TEST_F(DownloadCommandsTest, CancelEndsAWaitingBeginOrRead) {
    serve_storage("things/u1/stall-head", test::answers::stall_before_head());
    serve_storage("things/u1/stall-body", test::answers::stall_after_head());

    auto waiting_begin = invoke_begin("b", "things/u1/stall-head");
    // verify, authorise, storage; a loaded machine under the sanitizers may take seconds for them.
    ASSERT_TRUE(m_service.wait_for_requests(3, 60s));
    ASSERT_TRUE(cancel("b").ok());
    EXPECT_EQ(wait(waiting_begin).error_text(), "DESKTOP_DOWNLOAD_ABORTED");

    headless::Answer info = begin("r", "things/u1/stall-body");
    ASSERT_TRUE(info.ok()) << info.error_text();
    EXPECT_EQ(info.result, R"({"contentType":"application/octet-stream","expectedSize":1000})");
    // The first read waits for the stalled network, the second for the first.
    auto waiting_read = invoke_read("r");
    ASSERT_TRUE(wait_for_reads("r", 1));
    auto queued_read = invoke_read("r");
    ASSERT_TRUE(wait_for_reads("r", 2));
    ASSERT_TRUE(cancel("r").ok());
    EXPECT_EQ(wait(waiting_read).error_text(), "DESKTOP_DOWNLOAD_ABORTED");
    EXPECT_EQ(wait(queued_read).error_text(), "DESKTOP_DOWNLOAD_ABORTED");
    EXPECT_EQ(read("r").error_text(), "DESKTOP_DOWNLOAD_NOT_FOUND");
    EXPECT_EQ(live_count(), 0u);
}

TEST_F(DownloadCommandsTest, CancelDuringAStalledBodyReadReleasesTheConnection) {
    // The body stalls after its first bytes and stays stalled for as long as the client keeps the
    // connection: nothing but the cancel can end the read within the client's own time limit
    // (120 s in these tests).
    auto left = std::make_shared<std::atomic<bool>>(false);
    serve_storage("things/u1/stall-body", [left](const test::RecordedRequest&, test::ResponseWriter& writer) {
        if (writer.head(200, {{"Content-Length", "1000"}}) && writer.write(std::string(10, 'x')))
            *left = writer.wait_for_client_to_leave(std::chrono::minutes(10));
    });
    ASSERT_TRUE(begin("r", "things/u1/stall-body").ok());
    // The worker's check before the piece is its last step before it reads the body.
    auto checked = std::make_shared<std::promise<void>>();
    auto once = std::make_shared<std::once_flag>();
    std::future<void> reading = checked->get_future();
    *m_after_identity_check = [checked, once] { std::call_once(*once, [&] { checked->set_value(); }); };
    auto waiting_read = invoke_read("r");
    ASSERT_EQ(reading.wait_for(60s), std::future_status::ready);

    ASSERT_TRUE(cancel("r").ok());
    EXPECT_EQ(wait(waiting_read).error_text(), "DESKTOP_DOWNLOAD_ABORTED");
    // The cancel stops the read itself: the worker ends and closes the storage connection, long
    // before any time limit could have.
    EXPECT_TRUE(wait_until([&] { return left->load(); }, 60s));
    EXPECT_TRUE(app().runtime().wait_idle(60s));
}

TEST_F(DownloadCommandsTest, IdentitySweepEndsEveryDownloadAndForgetsCancelledIds) {
    serve_storage("things/u1/stall-head", test::answers::stall_before_head());
    serve_storage("things/u1/stall-body", test::answers::stall_after_head());
    ASSERT_TRUE(cancel("early").ok());
    ASSERT_TRUE(begin("reading", "things/u1/stall-body").ok());
    auto waiting_read = invoke_read("reading");
    ASSERT_TRUE(wait_for_reads("reading", 1));
    auto waiting_begin = invoke_begin("fetching", "things/u1/stall-head");
    ASSERT_TRUE(m_service.wait_for_requests(5, 60s));

    // A sign-in elsewhere: the login's sweep, as a bootstrap or a lock runs it.
    session::cancel_identity_bound_work(app());
    EXPECT_EQ(wait(waiting_read).error_text(), "DESKTOP_DOWNLOAD_ABORTED");
    EXPECT_EQ(wait(waiting_begin).error_text(), "DESKTOP_DOWNLOAD_ABORTED");
    EXPECT_EQ(live_count(), 0u);
    EXPECT_EQ(
        *state().sessions().cancelled().with_lock([](desktop::SessionTombstoneMap& c) { return c.size(); }),
        0u);
    EXPECT_EQ(read("reading").error_text(), "DESKTOP_NOT_QUALIFIED");
    ASSERT_TRUE(app().runtime().wait_idle(30s));
}

TEST_F(DownloadCommandsTest, UnusableStateIsReportedAndSkipped) {
    ASSERT_TRUE(begin("d", kKey).ok());
    test::poison(state().sessions().cancelled());
    EXPECT_EQ(begin("e", kKey).error_text(), "DESKTOP_STATE_UNAVAILABLE");
    EXPECT_EQ(cancel("not-live").error_text(), "DESKTOP_STATE_UNAVAILABLE");
    // The live part alone is enough for a read and a cancel of a live id.
    EXPECT_TRUE(piece_of(read("d")).bytes.size() > 0);
    cancel_all_downloads(app());
    EXPECT_EQ(live_count(), 0u);

    test::poison(state().sessions().live());
    for (const char* command : {"begin", "read", "cancel"}) {
        SCOPED_TRACE(command);
        const std::string c = command;
        headless::Answer answer = c == "begin" ? begin("f", kKey) : c == "read" ? read("f") : cancel("f");
        EXPECT_EQ(answer.error_text(), "DESKTOP_STATE_UNAVAILABLE");
    }
    cancel_all_downloads(app());
}

}  // namespace
}  // namespace korvane::transfer::testing
