// The upload worker's request body: how it turns the chunk channel into the PUT's bytes, and when it
// fails.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "transfer/upload_worker.h"
#include "upload_fixture.h"

namespace korvane::transfer::testing {
namespace {

class UploadBodyTest : public UploadTest {
protected:
    void SetUp() override {
        UploadTest::SetUp();
        Result<desktop::RemoteIdentity> identity =
            desktop::probe_remote_identity(app(), window("main"), m_generation);
        ASSERT_TRUE(identity.has_value()) << identity.error();
        m_identity = std::make_shared<const desktop::RemoteIdentity>(*identity);
    }

    // A body of `declared` bytes over a channel roomy enough for a test to queue every message
    // first; `messages` are chunks, "<end>" the end marker; `close` lets go of the sender after them.
    std::unique_ptr<UploadBodyStream> body(std::uint64_t declared, const std::vector<std::string>& messages,
                                           bool close = false) {
        auto channel = std::make_shared<fw::BoundedChannel<UploadChunk>>(16);
        ChannelEnd<UploadChunk> sender(channel);
        for (const std::string& message : messages) {
            UploadChunk chunk = message == "<end>"
                                    ? UploadChunk{{}, true}
                                    : UploadChunk{net::Bytes(message.begin(), message.end()), false};
            EXPECT_EQ(channel->try_send(std::move(chunk)), fw::ChannelStatus::Ok);
        }
        if (!close) m_senders.push_back(sender);
        return std::make_unique<UploadBodyStream>(app(), window("main"), m_identity, declared,
                                                  ChannelEnd<UploadChunk>(channel), fw::AbortHandle());
    }

    // Pulls the body in parts of at most `part` bytes, as the client does, until it ends or fails.
    static Result<std::string> pull(UploadBodyStream& stream, std::size_t part) {
        std::string out;
        std::vector<std::uint8_t> buffer(part);
        while (true) {
            Result<std::size_t> count = stream.next(buffer);
            if (!count) return Err(count.error());
            if (*count == 0) return out;
            out.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*count));
        }
    }

    std::shared_ptr<const desktop::RemoteIdentity> m_identity;
    std::vector<ChannelEnd<UploadChunk>> m_senders;
};

TEST_F(UploadBodyTest, PassesTheChunksOnUntilTheDeclaredSizeIsComplete) {
    static const struct {
        const char* what;
        std::uint64_t declared;
        std::vector<std::string> messages;
        bool close;
        std::string expected;  // the body, or "error: " and its failure
    } cases[] = {
        {"two chunks", 7, {"abc", "defg", "<end>"}, false, "abcdefg"},
        {"empty file", 0, {"<end>"}, false, ""},
        {"end marker too early", 7, {"abc", "<end>"}, false, "error: DESKTOP_UPLOAD_INCOMPLETE"},
        {"chunk past the size", 7, {"abcdefgh"}, false, "error: DESKTOP_UPLOAD_INCOMPLETE"},
        {"every sender gone", 3, {"abc"}, true, "error: DESKTOP_UPLOAD_INCOMPLETE"},
        {"every sender gone on an empty file", 0, {}, true, "error: DESKTOP_UPLOAD_INCOMPLETE"},
    };
    for (const std::size_t part : {std::size_t{2}, std::size_t{65536}}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " in parts of " + std::to_string(part));
            auto stream = body(c.declared, c.messages, c.close);
            Result<std::string> pulled = pull(*stream, part);
            EXPECT_EQ(pulled ? *pulled : "error: " + pulled.error(), c.expected);
            // After its end or failure the body stays ended.
            std::vector<std::uint8_t> buffer(4);
            EXPECT_EQ(stream->next(buffer).value_or(99), 0u);
        }
    }
}

TEST_F(UploadBodyTest, AChangedSessionEndsTheBodyAtTheNextMessage) {
    enum class Change { CookieReplaced, OtherSessionVerified, AuthenticationWithdrawn };
    static const struct {
        const char* what;
        Change change;
        const char* error;
    } cases[] = {
        {"cookie replaced, bridge not told", Change::CookieReplaced, "DESKTOP_REMOTE_AUTH_REQUIRED"},
        {"bridge verified another session", Change::OtherSessionVerified,
         "DESKTOP_ATTACHMENT_IDENTITY_CHANGED"},
        {"remote authentication withdrawn", Change::AuthenticationWithdrawn, "DESKTOP_REMOTE_AUTH_REQUIRED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        verify_session("T1");
        auto stream = body(6, {"abc", "def", "<end>"});
        std::vector<std::uint8_t> buffer(3);
        ASSERT_EQ(stream->next(buffer).value(), 3u);
        switch (c.change) {
            case Change::CookieReplaced:
                ASSERT_TRUE(jar().set(session_cookie("T2")).has_value());
                break;
            case Change::OtherSessionVerified:
                verify_session("T3");
                break;
            case Change::AuthenticationWithdrawn:
                desktop::mark_remote_auth_rejected(app(), m_generation);
                break;
        }
        Result<std::size_t> next = stream->next(buffer);
        ASSERT_FALSE(next.has_value());
        EXPECT_EQ(next.error(), c.error);
        EXPECT_EQ(stream->failure(), c.error);
    }
}

// The same change while a real upload streams and no sweep ran: the page's next write passes its own
// checks under the new session and hands the chunk over, the worker's body refuses it, the PUT is
// cut and finish answers the failure.
TEST_F(UploadBodyTest, AChangedSessionMidUploadCutsThePut) {
    ASSERT_TRUE(begin("mid", metadata_json(6, "mid")).ok());
    ASSERT_TRUE(write("mid", 0, "abc").ok());
    // The body has taken the first chunk under the old session.
    ASSERT_TRUE(wait_until([&] {
        return *upload_state().sessions().live().with_lock(
            [](UploadSessions::LiveMap& live) { return live.at("mid").chunks.channel().size() == 0; });
    }));
    verify_session("T2");
    // Handed over, unless the body's check of the first chunk already saw the new session and the
    // worker is gone: either way the count advances.
    headless::Answer second = write("mid", 3, "def");
    EXPECT_TRUE(second.ok() || second.error_text() == "DESKTOP_UPLOAD_ABORTED") << second.error_text();
    EXPECT_EQ(finish("mid").error_text(), "DESKTOP_UPLOAD_FAILED");
    EXPECT_FALSE(m_storage.object("things/u1/t1/mid").has_value());
    EXPECT_EQ(service_requests(test::kConfirmUploadPath).size(), 0u);
}

}  // namespace
}  // namespace korvane::transfer::testing
