// The download worker through the commands: the authorisation request and its answers, the checked
// redirect, the storage request and its answers, the declared size and type, the pieces of the body,
// failures of the body and identity changes while a download runs. Every error ends the session.
#include "transfer/download_worker.h"

#include <gtest/gtest.h>

#include <set>

#include "base/sha256.h"
#include "download_fixture.h"

namespace korvane::transfer::testing {
namespace {

// The slashes in this key matter: they reach the service's view route as %2F in the query but stay
// plain in the path of the storage request.
constexpr const char* kImageKey = "things/u1/a.png";

// A head with exactly `headers` (no length), then `body` and the end of the connection.
test::Handler until_close(int status, net::HeaderList headers, std::string body) {
    // The handler runs after this function has returned, so it captures copies of its arguments.
    // Without a Content-Length only the end of the connection marks the end of the body.
    return [=](const test::RecordedRequest&, test::ResponseWriter& writer) {
        if (writer.head(status, headers) && !body.empty()) writer.write(body);
    };
}

// A head that declares `length` and then stalls; released, it cuts the connection.
test::Handler declared_then_stall(std::string length) {
    return [=](const test::RecordedRequest&, test::ResponseWriter& writer) {
        // The drop below is reached whether or not the head went out, so the declared length is
        // never made good.
        if (writer.head(200, {{"Content-Length", length}})) writer.stall();
        writer.drop();
    };
}

TEST(DownloadViewUrl, KeyIsFormEncodedUnderTheOriginsRoot) {
    EXPECT_EQ(*attachment_view_url("https://korvane.example", "things/u1/a.png"),
              "https://korvane.example/api/attachments/view?key=things%2Fu1%2Fa.png");
    // Scheme, host and port are kept while the base's own path, query and fragment are dropped;
    // the space in the key becomes a plus, as form encoding has it.
    EXPECT_EQ(*attachment_view_url("https://korvane.example:8443/base?q#f", "things/u1/a b"),
              "https://korvane.example:8443/api/attachments/view?key=things%2Fu1%2Fa+b");
    EXPECT_EQ(attachment_view_url("not a url", "things/u1/a").error(), "DESKTOP_INVALID_ORIGIN");
}

using DownloadWorkerTest = DownloadTest;

TEST_F(DownloadWorkerTest, SendsOnlyCookieAndOriginToTheServiceAndNothingOfOursToTheStorage) {
    store(kImageKey, "abc", {{"Content-Type", "image/png"}});
    // The answer to begin carries the storage head's type and size, so by the time it is here both
    // requests are in the service's log.
    ASSERT_TRUE(begin("d", kImageKey).ok());

    const std::vector<test::RecordedRequest> all = m_service.requests();
    auto view =
        std::find_if(all.begin(), all.end(), [](const auto& r) { return r.path == "/api/attachments/view"; });
    // An assertion rather than an expectation, because the lines below dereference the iterator.
    ASSERT_NE(view, all.end());
    EXPECT_EQ(view->method, "GET");
    EXPECT_EQ(view->query, "key=things%2Fu1%2Fa.png");
    std::vector<std::string> names;
    for (const auto& [name, value] : view->headers)
        names.push_back(name);
    // Comparing the whole list of names makes any further header, such as a User-Agent or Accept
    // added by the HTTP client, fail the test.
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "Cookie", "Origin"}));
    EXPECT_EQ(view->header("Cookie"), "better-auth.session_token=T1");
    EXPECT_EQ(view->header("Origin"), desktop::local_origin());

    const std::vector<test::RecordedRequest> storage = storage_requests();
    ASSERT_EQ(storage.size(), 1u);
    EXPECT_EQ(storage[0].target, "/things/u1/a.png?q-signature=sig");
    ASSERT_EQ(storage[0].headers.size(), 1u);  // Host alone: no Cookie, Origin, Accept or encodings
    EXPECT_EQ(storage[0].headers[0].first, "Host");
    EXPECT_EQ(read_all("d"), "abc");
}

TEST_F(DownloadWorkerTest, AuthorisationAnswers) {
    store(kImageKey, "abc");
    // A status that is itself a redirect is not enough: 301, 303 and 307 fail just as 200 and 500
    // do. Only 401 and 403 count as a refusal of the session.
    static const struct {
        int status;
        const char* error;
    } cases[] = {{200, "DESKTOP_ATTACHMENT_AUTHORIZATION_FAILED"},
                 {301, "DESKTOP_ATTACHMENT_AUTHORIZATION_FAILED"},
                 {303, "DESKTOP_ATTACHMENT_AUTHORIZATION_FAILED"},
                 {307, "DESKTOP_ATTACHMENT_AUTHORIZATION_FAILED"},
                 {500, "DESKTOP_ATTACHMENT_AUTHORIZATION_FAILED"},
                 {401, "DESKTOP_REMOTE_AUTH_REJECTED"},
                 {403, "DESKTOP_REMOTE_AUTH_REJECTED"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        m_view.set_status(c.status);
        EXPECT_EQ(begin("d", kImageKey).error_text(), c.error);
        EXPECT_FALSE(is_live("d"));
        // A refusal of the session clears the bridge's verification; nothing else does.
        EXPECT_EQ(remote_auth_verified(), c.status != 401 && c.status != 403);
        if (!remote_auth_verified()) {
            // The view would still answer 401 or 403, which would read as REJECTED; REQUIRED shows
            // that an unverified bridge is turned away before the service is asked.
            EXPECT_EQ(begin("d", kImageKey).error_text(), "DESKTOP_REMOTE_AUTH_REQUIRED");
            // Without this the 403 case, which follows 401, would meet an unverified bridge and
            // answer REQUIRED instead of REJECTED.
            verify_session();
        }
    }
    // No storage request followed any of them.
    EXPECT_TRUE(storage_requests().empty());
}

TEST_F(DownloadWorkerTest, RedirectTargetsThatAreRefused) {
    store(kImageKey, "abc");
    const std::string good = signed_storage_url(kImageKey);
    // Each location departs from the good one in a single respect, so a refusal can be put down to
    // that respect.
    static const struct {
        const char* name;
        std::optional<std::string> location;
    } cases[] = {
        {"missing", std::nullopt},
        {"non-ASCII byte", good + "\xC3\xA9"},
        {"relative", "/things/u1/a.png?q-signature=sig"},
        {"another host", "https://bucket-1.cos.region-1.elsewhere.example/things/u1/a.png?q-signature=sig"},
        {"another key", signed_storage_url("things/u1/b.png")},
        {"no signature", "https://" + storage_host() + "/things/u1/a.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_view.set_location(c.location);
        EXPECT_EQ(begin("d", kImageKey).error_text(), "DESKTOP_ATTACHMENT_REDIRECT_DENIED");
    }
    // The storage would have served the good key, so an empty list shows that the target is
    // checked before any connection to it is used.
    EXPECT_TRUE(storage_requests().empty());
    EXPECT_TRUE(remote_auth_verified());
}

TEST_F(DownloadWorkerTest, StorageAnswers) {
    static const struct {
        int status;
        bool accepted;
    } cases[] = {{200, true},  {206, true},  {204, true}, {304, false},
                 {403, false}, {404, false}, {500, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // HTTP allows no body with 204 or 304, so these two get an empty one.
        serve_storage(kImageKey,
                      test::answers::text(c.status, c.status == 204 || c.status == 304 ? "" : "abc"));
        headless::Answer answer = begin("d", kImageKey);
        if (c.accepted) {
            ASSERT_TRUE(answer.ok()) << answer.error_text();
            EXPECT_EQ(read_all("d"), c.status == 204 ? "" : "abc");
        } else {
            EXPECT_EQ(answer.error_text(), "DESKTOP_ATTACHMENT_DOWNLOAD_FAILED");
        }
        // Holds on both branches: an accepted download ends with its final piece, a refused one
        // with the error. That lets the next case use the same id.
        EXPECT_FALSE(is_live("d"));
    }
    // A storage refusal is not the session's: the bridge stays verified.
    EXPECT_TRUE(remote_auth_verified());
}

TEST_F(DownloadWorkerTest, DeclaredSizeAndType) {
    // An empty type is passed on as it is, while a missing one or one with a byte above 0x7E
    // becomes application/octet-stream. The size is 3 throughout because the stored body is "abc".
    static const struct {
        const char* name;
        net::HeaderList headers;
        std::string answer;
    } cases[] = {
        {"parameters kept whole",
         {{"Content-Type", "text/plain; charset=utf-8 ;x=\"a b\""}},
         R"({"contentType":"text/plain; charset=utf-8 ;x=\"a b\"","expectedSize":3})"},
        {"byte above 0x7E",
         {{"Content-Type", "text/pl\x80in"}},
         R"({"contentType":"application/octet-stream","expectedSize":3})"},
        {"missing", {}, R"({"contentType":"application/octet-stream","expectedSize":3})"},
        {"empty", {{"Content-Type", ""}}, R"({"contentType":"","expectedSize":3})"},
        {"first of two",
         {{"Content-Type", "image/png"}, {"Content-Type", "image/gif"}},
         R"({"contentType":"image/png","expectedSize":3})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store(kImageKey, "abc", c.headers);
        headless::Answer answer = begin("d", kImageKey);
        EXPECT_EQ(answer.result, c.answer) << answer.error_text();
        // Nothing has read the body, so the session is still live and has to be ended before the
        // next case begins the same id.
        ASSERT_TRUE(cancel("d").ok());
    }

    // Without a length the size is null; a length of 0 is a number.
    serve_storage(kImageKey, until_close(200, {}, "abc"));
    EXPECT_EQ(begin("d", kImageKey).result,
              R"({"contentType":"application/octet-stream","expectedSize":null})");
    EXPECT_EQ(read_all("d"), "abc");
    serve_storage(kImageKey, until_close(200, {}, ""));
    EXPECT_EQ(begin("d", kImageKey).result,
              R"({"contentType":"application/octet-stream","expectedSize":null})");
    // Even an empty body takes one read: begin leaves the session live, and this final piece is
    // what ends it.
    EXPECT_TRUE(piece_of(read("d")).done);
    store(kImageKey, "");
    EXPECT_EQ(begin("d", kImageKey).result, R"({"contentType":"application/octet-stream","expectedSize":0})");
    EXPECT_TRUE(piece_of(read("d")).done);
    EXPECT_EQ(read("d").error_text(), "DESKTOP_DOWNLOAD_NOT_FOUND");
}

TEST_F(DownloadWorkerTest, AtMostOneGibibyteDeclared) {
    // 1073741824 is 1024 * 1024 * 1024, the largest size accepted. No body follows, so begin has
    // to answer from the head alone.
    serve_storage(kImageKey, declared_then_stall("1073741824"));
    EXPECT_EQ(begin("d", kImageKey).result,
              R"({"contentType":"application/octet-stream","expectedSize":1073741824})");
    ASSERT_TRUE(cancel("d").ok());
    // One byte over the limit is refused on the declaration, before any of the body has come.
    serve_storage(kImageKey, declared_then_stall("1073741825"));
    EXPECT_EQ(begin("d", kImageKey).error_text(), "DESKTOP_ATTACHMENT_TOO_LARGE");
    EXPECT_FALSE(is_live("d"));
}

TEST_F(DownloadWorkerTest, BodiesArriveWholeInPiecesOfAtMost256KiB) {
    // The sizes sit around the piece limit of 262,144 bytes: none, one, exactly one full piece,
    // one byte more, and 5 MiB, which needs at least 20 pieces.
    for (std::size_t size : {0u, 1u, 262'144u, 262'145u, 5u * 1024 * 1024}) {
        SCOPED_TRACE(size);
        std::string body(size, '\0');
        // The low byte of i * 131 repeats every 256 bytes; the XOR with i >> 9 changes it every
        // 512, so offset 0 holds 0 and offset 512 holds 1.
        for (std::size_t i = 0; i < body.size(); ++i)
            body[i] = static_cast<char>((i * 131) ^ (i >> 9));
        store(kImageKey, body);
        ASSERT_TRUE(begin("d", kImageKey).ok());
        const std::string received = read_all("d");
        EXPECT_EQ(received.size(), body.size());
        // Comparing digests keeps a failure from printing megabytes of body.
        EXPECT_EQ(sha256_hex(received), sha256_hex(body));
        EXPECT_FALSE(is_live("d"));
    }
}

TEST_F(DownloadWorkerTest, BodyFailuresReachTheNextReadAndEndTheSession) {
    // Cut after 1,000 of 5,000 bytes: the bytes that came are handed out, then the failure.
    serve_storage(kImageKey, test::answers::drop_mid_body(5000, 1000));
    // The head is sound and declares 5,000 bytes, so begin succeeds and the cut can only show up
    // in a later read.
    ASSERT_TRUE(begin("d", kImageKey).ok());
    EXPECT_EQ(piece_of(read("d")).bytes, std::string(1000, 'x'));
    EXPECT_EQ(read("d").error_text(), "DESKTOP_ATTACHMENT_READ_FAILED");
    EXPECT_EQ(read("d").error_text(), "DESKTOP_DOWNLOAD_NOT_FOUND");

    // A chunked body that ends short of the length its head declared.
    serve_storage(kImageKey, [](const test::RecordedRequest&, test::ResponseWriter& writer) {
        // Chunked framing overrides Content-Length in HTTP, so the transfer itself ends properly
        // after 3 bytes. Only a count against the declared 10 can tell that something is lacking.
        if (writer.head(200, {{"Content-Length", "10"}, {"Transfer-Encoding", "chunked"}}) &&
            writer.chunk("abc"))
            writer.end_chunks();
    });
    EXPECT_EQ(begin("d", kImageKey).result,
              R"({"contentType":"application/octet-stream","expectedSize":10})");
    EXPECT_EQ(piece_of(read("d")).bytes, "abc");
    // The shortfall is known only at the end of the body, after the 3 bytes have been handed out.
    EXPECT_EQ(read("d").error_text(), "DESKTOP_ATTACHMENT_SIZE_MISMATCH");
    EXPECT_FALSE(is_live("d"));
}

TEST_F(DownloadWorkerTest, ConnectionsCutBeforeAnAnswerAreNetworkFailures) {
    const test::Handler cut = [](const test::RecordedRequest&, test::ResponseWriter& writer) {
        writer.drop();
    };
    // The storage is ready to answer, so the absence of a storage request below is due to the cut
    // authorisation alone.
    store(kImageKey, "abc");
    m_service.route("GET", "/api/attachments/view", cut);
    EXPECT_EQ(begin("d", kImageKey).error_text(), "DESKTOP_NETWORK_FAILED");
    EXPECT_TRUE(storage_requests().empty());

    // A second view puts the redirecting answer back on the route that the cut handler took over.
    test::FakeAttachmentView view(m_service, [](std::string_view key) { return signed_storage_url(key); });
    serve_storage(kImageKey, cut);
    EXPECT_EQ(begin("d", kImageKey).error_text(), "DESKTOP_NETWORK_FAILED");
    // Exactly one request: a cut connection is not tried again.
    EXPECT_EQ(storage_requests().size(), 1u);
    EXPECT_FALSE(is_live("d"));
    EXPECT_TRUE(remote_auth_verified());
}

TEST_F(DownloadWorkerTest, IdentityChangesWhileDownloading) {
    // 600,000 bytes need at least three pieces, so after the one successful read below the
    // download is still under way when the identity changes.
    store(kImageKey, std::string(600'000, 'y'));

    // The read's own probe fails: the session stays as it was.
    ASSERT_TRUE(begin("d", kImageKey).ok());
    // Only the stored cookie changes; the bridge's verification is still the one made with T1, so
    // the two disagree.
    set_session_cookie("T2");
    EXPECT_EQ(read("d").error_text(), "DESKTOP_REMOTE_AUTH_REQUIRED");
    EXPECT_TRUE(is_live("d"));
    set_session_cookie("T1");
    EXPECT_FALSE(piece_of(read("d")).bytes.empty());

    // The bridge verified another session since: the read passes, the worker does not.
    verify_session("T2");
    // The worker holds to the identity it began with, and its failure ends the session, unlike the
    // failed probe above.
    EXPECT_EQ(read("d").error_text(), "DESKTOP_ATTACHMENT_IDENTITY_CHANGED");
    EXPECT_FALSE(is_live("d"));
    EXPECT_EQ(read("d").error_text(), "DESKTOP_DOWNLOAD_NOT_FOUND");
}

TEST_F(DownloadWorkerTest, SessionRefusedWhileFetchingFailsTheWorkersNextCheck) {
    // The storage answers only once the test lets it; meanwhile the session is refused elsewhere.
    serve_storage(kImageKey, [](const test::RecordedRequest&, test::ResponseWriter& writer) {
        if (writer.stall()) writer.send(200, "abc");
    });
    // Begin is invoked without waiting, as its answer cannot come until this thread releases the
    // storage.
    auto waiting = invoke_begin("d", kImageKey);
    // Once the storage request is in, the authorisation has already passed, so the refusal below
    // can only be noticed by a check made after the storage answers.
    ASSERT_TRUE(wait_until([&] { return !storage_requests().empty(); }));
    session::mark_remote_auth_rejected(app(), m_generation);
    // Released only after the refusal is recorded; the other way round, the 200 could get through
    // before it and begin would succeed.
    m_service.release();
    EXPECT_EQ(wait(waiting).error_text(), "DESKTOP_REMOTE_AUTH_REQUIRED");
    EXPECT_FALSE(is_live("d"));
}

}  // namespace
}  // namespace korvane::transfer::testing
