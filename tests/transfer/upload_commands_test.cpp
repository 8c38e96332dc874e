// The upload commands as pages call them, end to end against the fake service and storage.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "base/diagnostics.h"
#include "base/sha256.h"
#include "desktop/page_urls.h"
#include "session/login_state.h"
#include "transfer/upload_worker.h"
#include "upload_fixture.h"

namespace korvane::transfer::testing {
namespace {

// Drives the upload commands (begin, write, finish, cancel) and checks both their answers and what
// a fake service and a fake storage recorded. In a full upload, begin has the service authorise a
// key and a signed address, the writes feed one PUT to the storage, and finish ends the file,
// after which the service is asked to confirm it. The fixture holds the state a test builds on:
// live sessions, the tombstones that early cancels leave, a clock moved by hand and the signed-in
// identity. Steps within a test therefore depend on their order, since an accepted write moves the
// offset that the next one must match.
std::optional<test::RecordedRequest> put_for(const test::FakeObjectStorage& storage, const std::string& key) {
    for (test::RecordedRequest& request : storage.put_requests()) {
        if (request.path == "/" + key) return request;
    }
    return std::nullopt;
}

TEST_F(UploadTest, UploadsFilesOfEverySizeAndTheStorageHoldsTheSameBytes) {
    // The sizes sit around the largest chunk a write accepts, 262,144 bytes: none, a single byte,
    // one full chunk, one byte that needs a second chunk, and 5 MiB, which is exactly 20 full
    // chunks.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{262144}, std::size_t{262145},
                                   std::size_t{5 * 1024 * 1024}}) {
        SCOPED_TRACE(size);
        const std::string id = "up-" + std::to_string(size);
        const std::string data = file_of_size(size);
        Result<std::string> key = upload(id, data);
        ASSERT_TRUE(key.has_value()) << key.error();
        EXPECT_EQ(*key, "things/u1/t1/" + id);
        std::optional<std::string> stored = m_storage.object(*key);
        ASSERT_TRUE(stored.has_value());
        // Comparing digests keeps a failure readable: a mismatch prints two short strings, not up
        // to 5 MiB of bytes.
        EXPECT_EQ(sha256_hex(*stored), sha256_hex(data));
        EXPECT_FALSE(is_live(id));
    }
    // One confirmation for each of the five sizes, so the empty file is confirmed like the others.
    EXPECT_EQ(service_requests(test::kConfirmUploadPath).size(), 5u);
}

TEST_F(UploadTest, ThePutCarriesExactlyContentTypeAndTheDeclaredLength) {
    static const struct {
        const char* id;
        const char* content_type;
        std::size_t size;
    } cases[] = {
        {"typed", "application/pdf", 300000},
        {"untyped", "", 5},
        {"empty", "text/plain; charset=utf-8", 0},
    };
    // The "untyped" row shows that an empty content type still goes out as a header with an empty
    // value, and the "empty" row that a PUT without a body still declares a length of 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        Result<std::string> key = upload(c.id, file_of_size(c.size), c.content_type);
        ASSERT_TRUE(key.has_value()) << key.error();
        std::optional<test::RecordedRequest> put = put_for(m_storage, *key);
        ASSERT_TRUE(put.has_value());
        EXPECT_EQ(put->query, "q-signature=fake-signature");
        net::HeaderList expected = {{"Host", test::FakeObjectStorage::host()},
                                    {"Content-Type", c.content_type},
                                    {"Content-Length", std::to_string(c.size)}};
        net::HeaderList sent = put->headers;
        // Sorting both lists leaves header order out of the comparison but keeps it exact: an
        // extra header fails the test just as a missing one does.
        std::sort(sent.begin(), sent.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(sent, expected);
        EXPECT_EQ(put->body.size(), c.size);
    }
}

TEST_F(UploadTest, TheProceduresGoOutUnderTheRecordedIdentityInTheServiceEnvelope) {
    ASSERT_TRUE(upload("a1", "hello").has_value());
    std::vector<test::RecordedRequest> created = service_requests(test::kCreateUploadUrlPath);
    // Must stop the test on failure, because the lines below index the first element and that is
    // undefined on an empty vector.
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].method, "POST");
    EXPECT_EQ(
        created[0].body,
        R"({"json":{"thingId":"t1","attachmentId":"a1","fileName":"notes.txt","contentType":"text/plain","size":5}})");
    EXPECT_EQ(created[0].header("Cookie"), "better-auth.session_token=T1");
    EXPECT_EQ(created[0].header("Origin"), desktop::local_origin());
    EXPECT_EQ(created[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(created[0].has_header("Accept"));
    EXPECT_FALSE(created[0].has_header("Expect"));
    std::vector<test::RecordedRequest> confirmed = service_requests(test::kConfirmUploadPath);
    ASSERT_EQ(confirmed.size(), 1u);
    EXPECT_EQ(confirmed[0].body, R"({"json":{"thingId":"t1","attachmentId":"a1"}})");
    EXPECT_EQ(confirmed[0].header("Cookie"), "better-auth.session_token=T1");
    // The session cookie and the origin are for the service only; the storage is another host and
    // is authorised by the signed query of its address.
    for (const test::RecordedRequest& put : m_storage.put_requests()) {
        EXPECT_FALSE(put.has_header("Cookie"));
        EXPECT_FALSE(put.has_header("Origin"));
    }
}

TEST_F(UploadTest, BeginRefusesMetadataAndIdsOutsideTheirRules) {
    const std::string long_id(101, 'i');
    // Rows that share a limit show its edge: a size of 1073741824 (1024 * 1024 * 1024) is accepted
    // and one byte more refused, an id of 100 characters is accepted and 101 refused. The
    // "metadata before id" row breaks both rules at once and expects the metadata error, which
    // fixes the order of the two checks. In "\x7fplain" the escape ends at 'p', as that is no hex
    // digit.
    static const struct {
        const char* what;
        Json metadata;
        std::string id;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"dot in thingId", metadata_json(1, "a1", "text/plain", "t.1"), "m1",
         "DESKTOP_UPLOAD_METADATA_INVALID"},
        {"empty thingId", metadata_json(1, "a1", "text/plain", ""), "m1", "DESKTOP_UPLOAD_METADATA_INVALID"},
        {"thingId of 257", metadata_json(1, "a1", "text/plain", std::string(257, 't')), "m1",
         "DESKTOP_UPLOAD_METADATA_INVALID"},
        {"attachmentId of 129", metadata_json(1, std::string(129, 'a')), "m1",
         "DESKTOP_UPLOAD_METADATA_INVALID"},
        {"slash in attachmentId", metadata_json(1, "a/1"), "m1", "DESKTOP_UPLOAD_METADATA_INVALID"},
        {"empty fileName", metadata_json(1, "a1", "text/plain", "t1", ""), "m1",
         "DESKTOP_UPLOAD_METADATA_INVALID"},
        {"fileName of 513", metadata_json(1, "a1", "text/plain", "t1", std::string(513, 'f')), "m1",
         "DESKTOP_UPLOAD_METADATA_INVALID"},
        {"tab in contentType", metadata_json(1, "a1", "text/\tplain"), "m1",
         "DESKTOP_UPLOAD_METADATA_INVALID"},
        {"DEL in contentType", metadata_json(1, "a1", "text/\x7fplain"), "m1",
         "DESKTOP_UPLOAD_METADATA_INVALID"},
        {"contentType of 257", metadata_json(1, "a1", std::string(257, 'c')), "m1",
         "DESKTOP_UPLOAD_METADATA_INVALID"},
        {"size over 1 GiB", metadata_json(1073741825), "m1", "DESKTOP_UPLOAD_METADATA_INVALID"},
        {"metadata before id", metadata_json(1073741825), long_id, "DESKTOP_UPLOAD_METADATA_INVALID"},
        {"id of 101", metadata_json(1), long_id, "DESKTOP_UPLOAD_ID_INVALID"},
        {"empty id", metadata_json(1), "", "DESKTOP_UPLOAD_ID_INVALID"},
        {"non-ASCII contentType", metadata_json(1, "ok1", "text/plain; name=\xc3\xa9"), "ok1", nullptr},
        {"size of 1 GiB", metadata_json(1073741824, "ok2"), "ok2", nullptr},
        {"id of 100", metadata_json(1, "ok3"), std::string(100, 'i'), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        headless::Answer answer = begin(c.id, c.metadata);
        if (c.error) {
            EXPECT_EQ(answer.error_text(), c.error);
        } else {
            // An accepted begin leaves a live session that counts towards the limit of four, so it
            // is cancelled before the next row.
            EXPECT_TRUE(answer.ok()) << answer.error_text();
            EXPECT_TRUE(cancel(c.id).ok());
        }
    }
    // Three rows are accepted, so three requests: a refused begin fails before the service is
    // asked for anything.
    EXPECT_TRUE(service_requests(test::kCreateUploadUrlPath).size() == 3u);
}

TEST_F(UploadTest, WritesMustContinueAtTheReceivedOffsetWithinTheDeclaredSize) {
    // All rows below act on this one session, so their order matters. The received offset goes
    // from 0 to 262144 at the first accepted row and to 300000 at the second; the refused rows
    // must leave it where it was.
    ASSERT_TRUE(begin("w", metadata_json(300000, "w")).ok());
    const std::string data = file_of_size(300000);
    static const struct {
        const char* what;
        std::uint64_t offset;
        std::size_t length;
        const char* error;
    } cases[] = {
        {"gap", 1, 1, "DESKTOP_UPLOAD_CHUNK_INVALID"},
        {"empty chunk", 0, 0, "DESKTOP_UPLOAD_CHUNK_INVALID"},
        {"chunk of 262,145", 0, 262145, "DESKTOP_UPLOAD_CHUNK_INVALID"},
        {"chunk of 262,144", 0, 262144, nullptr},
        {"repeated offset", 0, 1, "DESKTOP_UPLOAD_CHUNK_INVALID"},
        {"past the declared size", 262144, 40000, "DESKTOP_UPLOAD_CHUNK_INVALID"},
        {"the rest", 262144, 300000 - 262144, nullptr},
        {"beyond the end", 300000, 1, "DESKTOP_UPLOAD_CHUNK_INVALID"},
    };
    // For example, "past the declared size" starts at the right offset but would end at 262144 +
    // 40000 = 302144, beyond the declared 300000. "Empty chunk" is refused although its offset 0
    // is the expected one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row sends the first bytes of the data whatever its offset, so "the rest" sends
        // bytes 0 to 37855 again, not the tail of the file.
        headless::Answer answer = write("w", c.offset, std::string_view(data).substr(0, c.length));
        if (c.error) {
            EXPECT_EQ(answer.error_text(), c.error);
        } else {
            EXPECT_TRUE(answer.ok()) << answer.error_text();
        }
    }
    // Only the accepted chunks reached the storage, in order.
    headless::Answer finished = finish("w");
    ASSERT_TRUE(finished.ok()) << finished.error_text();
    // Built the same way as the rows send it: a full chunk, then the first 300000 - 262144 = 37856
    // bytes once more. Comparing with the data itself would fail.
    std::string expected = data.substr(0, 262144) + data.substr(0, 300000 - 262144);
    EXPECT_EQ(m_storage.object("things/u1/t1/w"), expected);
}

TEST_F(UploadTest, AnEmptyFileNeedsNoWriteAndRefusesEveryWrite) {
    ASSERT_TRUE(begin("z", metadata_json(0, "z")).ok());
    // The offset is right, but a single byte already exceeds the declared size of 0.
    EXPECT_EQ(write("z", 0, "x").error_text(), "DESKTOP_UPLOAD_CHUNK_INVALID");
    headless::Answer finished = finish("z");
    ASSERT_TRUE(finished.ok()) << finished.error_text();
    // The lookup gives an optional, and an empty optional does not equal "", so this passes only
    // if an object of zero bytes was really stored.
    EXPECT_EQ(m_storage.object("things/u1/t1/z"), "");
}

TEST_F(UploadTest, TheFileIsCompleteOnlyWhenThePageFinishes) {
    // Every byte is written, then another session is signed in before finish: the end marker meets
    // the changed identity, so the storage never takes the file.
    for (const std::size_t size : {std::size_t{0}, std::size_t{4}, std::size_t{262145}}) {
        SCOPED_TRACE(size);
        const std::string id = "unfinished-" + std::to_string(size);
        // Signs the first session in again, as the previous round ended with the second one.
        verify_session("T1");
        ASSERT_TRUE(begin(id, metadata_json(size, id)).ok());
        // No value means that no write was refused, so all bytes are in before the identity
        // changes.
        EXPECT_FALSE(write_all(id, file_of_size(size)).has_value());
        verify_session("T2");
        // The error is not DESKTOP_UPLOAD_INCOMPLETE: the byte count was satisfied, and the upload
        // failed later, on the identity.
        EXPECT_EQ(finish(id).error_text(), "DESKTOP_UPLOAD_FAILED");
        EXPECT_FALSE(m_storage.object("things/u1/t1/" + id).has_value());
    }
    EXPECT_EQ(service_requests(test::kConfirmUploadPath).size(), 0u);
}

TEST_F(UploadTest, FinishWaitsForEveryByteAndOnlyOneFinishTakesTheResult) {
    // The storage holds its answer back, so the first finish is still waiting for the result.
    m_storage.set_put_fault(test::StoragePutFault::Stall);
    // Four bytes are declared and sent in two halves, which leaves room for a finish that comes
    // too early.
    ASSERT_TRUE(begin("f", metadata_json(4, "f")).ok());
    ASSERT_TRUE(write("f", 0, "ab").ok());
    // A finish that comes too early costs nothing: the session stays live and takes the remaining
    // two bytes next.
    EXPECT_EQ(finish("f").error_text(), "DESKTOP_UPLOAD_INCOMPLETE");
    ASSERT_TRUE(write("f", 2, "cd").ok());
    std::future<headless::Answer> first = finish_async("f");
    ASSERT_TRUE(m_storage.wait_for_requests(1));
    // A recorded PUT does not prove that the first finish has taken the result yet. Polling the
    // session under its lock until the result is gone settles that; otherwise the second finish
    // could take it and the first be refused. The stalled storage keeps the session in the map, so
    // the lookup by id does not throw.
    ASSERT_TRUE(wait_until([&] {
        return *upload_state().sessions().live().with_lock(
            [](UploadSessions::LiveMap& live) { return !live.at("f").result; });
    }));
    // While the first finish waits, the session is still known and answers "finished"; once that
    // finish has its answer, the session is removed and the same calls answer "not found".
    EXPECT_EQ(finish("f").error_text(), "DESKTOP_UPLOAD_FINISHED");
    EXPECT_EQ(write("f", 4, "e").error_text(), "DESKTOP_UPLOAD_FINISHED");
    // Has to come before the wait on the first finish, which depends on the answer the storage is
    // holding back.
    m_storage.release();
    headless::Answer answer = first.get();
    ASSERT_TRUE(answer.ok()) << answer.error_text();
    EXPECT_EQ(answer.value(), "things/u1/t1/f");
    EXPECT_EQ(finish("f").error_text(), "DESKTOP_UPLOAD_NOT_FOUND");
    EXPECT_EQ(write("f", 4, "e").error_text(), "DESKTOP_UPLOAD_NOT_FOUND");
}

TEST_F(UploadTest, OnlyTheWindowAndGenerationThatBeganTheUploadMayTouchIt) {
    ASSERT_TRUE(begin("o", metadata_json(2, "o")).ok());
    // Right id and right offset, but another window: the owner alone decides here.
    EXPECT_EQ(write("o", 0, "a", "quick-add").error_text(), "DESKTOP_UPLOAD_OWNER_MISMATCH");
    EXPECT_EQ(finish("o", "quick-add").error_text(), "DESKTOP_UPLOAD_OWNER_MISMATCH");
    EXPECT_EQ(cancel("o", "quick-add").error_text(), "DESKTOP_UPLOAD_OWNER_MISMATCH");
    // A generation other than the bridge's is refused by the caller checks before the session.
    EXPECT_EQ(cancel("o", "main", m_generation + 1).error_text(), "DESKTOP_GENERATION_CHANGED");
    EXPECT_TRUE(is_live("o"));
    // Offset 0 is still the expected one, so the refused write above did not advance the count.
    EXPECT_TRUE(write("o", 0, "a").ok());
    // An overlong id is treated differently by the commands: write and finish just look it up and
    // find nothing, while cancel checks its form, since cancelling an unknown id would store it as
    // a tombstone.
    EXPECT_EQ(write(std::string(101, 'i'), 0, "a").error_text(), "DESKTOP_UPLOAD_NOT_FOUND");
    EXPECT_EQ(finish(std::string(101, 'i')).error_text(), "DESKTOP_UPLOAD_NOT_FOUND");
    EXPECT_EQ(cancel(std::string(101, 'i')).error_text(), "DESKTOP_UPLOAD_ID_INVALID");
    EXPECT_TRUE(cancel("o").ok());
    EXPECT_FALSE(is_live("o"));
    EXPECT_EQ(write("o", 1, "b").error_text(), "DESKTOP_UPLOAD_NOT_FOUND");
}

TEST_F(UploadTest, FourSessionsAtATimeUnlessOneIsOlderThanTenMinutes) {
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(begin("s" + std::to_string(i), metadata_json(1, "s" + std::to_string(i))).ok());
    EXPECT_EQ(begin("s4", metadata_json(1, "s4")).error_text(), "DESKTOP_UPLOAD_BUSY");
    // Repeating an id that is live gives the same error as going over the limit.
    EXPECT_EQ(begin("s0", metadata_json(1, "s0")).error_text(), "DESKTOP_UPLOAD_BUSY");
    // Exactly 600 seconds is not yet "older than ten minutes"; the extra second below makes it 601
    // and lets the begin through.
    m_clock->advance(600s);
    EXPECT_EQ(begin("s4", metadata_json(1, "s4")).error_text(), "DESKTOP_UPLOAD_BUSY");
    m_clock->advance(1s);
    headless::Answer fresh = begin("s4", metadata_json(1, "s4"));
    ASSERT_TRUE(fresh.ok()) << fresh.error_text();
    // All four old sessions began at the same clock time, so this begin removed them all and not
    // just one to make room.
    EXPECT_EQ(live_count(), 1u);
    EXPECT_EQ(write("s0", 0, "x").error_text(), "DESKTOP_UPLOAD_NOT_FOUND");
    // Only one session is live now, so this refusal comes from the repeated id and not from the
    // limit.
    EXPECT_EQ(begin("s4", metadata_json(1, "s4")).error_text(), "DESKTOP_UPLOAD_BUSY");
    ASSERT_TRUE(write("s4", 0, "y").ok());
    EXPECT_EQ(finish("s4").value(), "things/u1/t1/s4");
    // The four expired uploads left nothing in the storage.
    EXPECT_EQ(m_storage.object_count(), 1u);
}

TEST_F(UploadTest, ACancelBeforeItsBeginStopsThatBeginOnce) {
    // Cancelling an id that is not live succeeds and leaves a tombstone, so a cancel that
    // overtakes its begin is not lost.
    EXPECT_TRUE(cancel("early").ok());
    EXPECT_EQ(tombstone_count(), 1u);
    // The refused begin uses up the tombstone, which is why the same id can begin right
    // afterwards.
    EXPECT_EQ(begin("early", metadata_json(1, "early")).error_text(), "DESKTOP_UPLOAD_ABORTED");
    EXPECT_EQ(tombstone_count(), 0u);
    EXPECT_TRUE(begin("early", metadata_json(1, "early")).ok());

    EXPECT_TRUE(cancel("other").ok());
    // The tombstone remembers the window that cancelled. A begin from another window gets the
    // owner error instead of the abort, yet it uses up the entry too, so its second try succeeds.
    EXPECT_EQ(begin("other", metadata_json(1, "other"), "tray").error_text(),
              "DESKTOP_UPLOAD_OWNER_MISMATCH");
    EXPECT_TRUE(begin("other", metadata_json(1, "other"), "tray").ok());
    // Four begins but two requests: a begin stopped by a tombstone never reaches the service.
    EXPECT_TRUE(service_requests(test::kCreateUploadUrlPath).size() == 2u);
}

TEST_F(UploadTest, CancelledIdsAreBoundedAndAgeOutAfterAMinute) {
    // Fills the list to its limit of 128, all at the same clock time, so that the entries also
    // expire together.
    for (int i = 0; i < 128; ++i)
        ASSERT_TRUE(cancel("c" + std::to_string(i)).ok());
    EXPECT_EQ(cancel("one-more").error_text(), "DESKTOP_CANCEL_BUSY");
    EXPECT_TRUE(cancel("c5").error_text() == "DESKTOP_CANCEL_BUSY");  // not live: counted like any other
    m_clock->advance(59s);
    EXPECT_EQ(cancel("one-more").error_text(), "DESKTOP_CANCEL_BUSY");
    // Entries go at exactly 60 seconds, unlike live sessions, which survive their exact limit of
    // 600.
    m_clock->advance(1s);
    EXPECT_TRUE(cancel("one-more").ok());
    // The 128 expired entries were dropped during this cancel, leaving only the new one.
    EXPECT_EQ(tombstone_count(), 1u);
    EXPECT_TRUE(cancel("one-more").ok());  // replaces its own entry
    EXPECT_EQ(tombstone_count(), 1u);
}

TEST_F(UploadTest, ACancelDuringTheAuthorisationEndsTheBeginAndItsWorker) {
    // The service takes the request but sends no answer, so the begin stays blocked until
    // something ends it.
    m_service.route("POST", std::string(test::kCreateUploadUrlPath), test::answers::stall_before_head());
    std::future<headless::Answer> begun = begin_async("wait", metadata_json(1, "wait"));
    ASSERT_TRUE(m_service.wait_for_requests(2));  // the session check, then the authorisation
    // The session must be live before the cancel; otherwise the cancel could leave a tombstone
    // instead of ending a waiting begin.
    ASSERT_TRUE(wait_until([&] { return is_live("wait"); }));
    EXPECT_TRUE(cancel("wait").ok());
    EXPECT_EQ(begun.get().error_text(), "DESKTOP_UPLOAD_ABORTED");
    // The begin's answer does not show that its worker has stopped, so that is waited for
    // separately.
    EXPECT_TRUE(wait_idle());
    EXPECT_EQ(live_count(), 0u);
}

TEST_F(UploadTest, AnIdentityChangeEndsEveryUploadWhereverItIs) {
    // One upload waits for its authorisation, one streams, one waits for the storage's answer.
    ASSERT_TRUE(begin("streaming", metadata_json(10, "streaming")).ok());
    ASSERT_TRUE(write("streaming", 0, "abc").ok());
    ASSERT_TRUE(begin("storing", metadata_json(1, "storing")).ok());
    ASSERT_TRUE(write("storing", 0, "x").ok());
    m_storage.set_put_fault(test::StoragePutFault::Stall);
    std::future<headless::Answer> storing = finish_async("storing");
    // The storage records a PUT once its whole body is in: the streaming one is still open.
    ASSERT_TRUE(m_storage.wait_for_requests(1));
    // Replaced only now, because the first two uploads needed a normal authorisation to get as far
    // as they did.
    m_service.route("POST", std::string(test::kCreateUploadUrlPath), test::answers::stall_before_head());
    // Earlier begins have already left requests behind, so the wait below counts from here.
    const std::size_t before = m_service.requests().size();
    std::future<headless::Answer> authorising = begin_async("authorising", metadata_json(1, "authorising"));
    ASSERT_TRUE(m_service.wait_for_requests(before + 1));
    // All three uploads must be registered before the identity goes, or one of them might not be
    // covered by the change.
    ASSERT_TRUE(wait_until([&] { return live_count() == 3; }));

    session::cancel_identity_bound_work(app());

    EXPECT_EQ(authorising.get().error_text(), "DESKTOP_UPLOAD_ABORTED");
    EXPECT_EQ(storing.get().error_text(), "DESKTOP_UPLOAD_ABORTED");
    EXPECT_TRUE(wait_idle());
    EXPECT_EQ(live_count(), 0u);
    // Ending uploads this way leaves no tombstones, which would otherwise abort a later begin with
    // the same id.
    EXPECT_EQ(tombstone_count(), 0u);
    EXPECT_FALSE(m_storage.object("things/u1/t1/streaming").has_value());
    // The old generation is gone with the qualification.
    EXPECT_EQ(write("streaming", 3, "d").error_text(), "DESKTOP_NOT_QUALIFIED");
}

TEST_F(UploadTest, AuthorisationFailuresReachTheBegin) {
    // Longer than the 65,536 bytes an answer may have, but under the right owner, so only its size
    // can cause the refusal.
    const std::string big_key = "things/u1/" + std::string(70000, 'k');
    // The rows also show the order of the checks. "Another owner's key" has no upload URL and
    // still reports the key, so the key is checked first. The keys name "a1" while the begin below
    // sends "x", so it is the owner's part of the key that counts at that point. The quota row
    // expects a JSON text, as the page needs the numbers and not just a code.
    static const struct {
        const char* what;
        test::Handler answer;
        std::string error;
    } cases[] = {
        {"no key", test::answers::trpc_result(Json{{"uploadUrl", "x"}}), "DESKTOP_UPLOAD_RESPONSE_INVALID"},
        {"null key", test::answers::trpc_result(Json{{"key", nullptr}}), "DESKTOP_UPLOAD_RESPONSE_INVALID"},
        {"number key", test::answers::trpc_result(Json{{"key", 5}}), "DESKTOP_UPLOAD_RESPONSE_INVALID"},
        {"result not an object", test::answers::trpc_result(Json::array()),
         "DESKTOP_UPLOAD_RESPONSE_INVALID"},
        {"another owner's key", test::answers::trpc_result(Json{{"key", "things/u2/t1/a1"}}),
         "DESKTOP_ATTACHMENT_KEY_DENIED"},
        {"no upload URL", test::answers::trpc_result(Json{{"key", "things/u1/t1/a1"}}),
         "DESKTOP_UPLOAD_RESPONSE_INVALID"},
        {"URL of another key",
         test::answers::trpc_result(
             Json{{"key", "things/u1/t1/a1"},
                  {"uploadUrl", test::FakeObjectStorage::signed_url("things/u1/t1/a2")}}),
         "DESKTOP_ATTACHMENT_REDIRECT_DENIED"},
        {"redirect", test::answers::redirect(302, "https://elsewhere.example/"),
         "DESKTOP_UPLOAD_AUTHORIZATION_FAILED"},
        {"401", test::answers::text(401, "{}"), "DESKTOP_REMOTE_AUTH_REJECTED"},
        {"403 without quota", test::answers::text(403, "{}"), "DESKTOP_REMOTE_AUTH_REJECTED"},
        {"quota", test::answers::trpc_quota_exceeded(10, 20),
         R"({"message":"DESKTOP_UPLOAD_AUTHORIZATION_FAILED","data":{"attachmentQuota":{"code":"quotaExceeded","used":10,"limit":20}}})"},
        {"not configured", test::answers::trpc_storage_not_configured(),
         R"({"message":"ATTACHMENT_STORAGE_NOT_CONFIGURED","data":{}})"},
        {"500 not JSON", test::answers::text(500, "<html>"), "DESKTOP_UPLOAD_RESPONSE_INVALID"},
        {"500 without error", test::answers::text(500, "{}"), "DESKTOP_UPLOAD_AUTHORIZATION_FAILED"},
        {"204", test::answers::text(204, ""), "DESKTOP_UPLOAD_RESPONSE_INVALID"},
        {"answer over 64 KiB", test::answers::trpc_result(Json{{"key", big_key}}),
         "DESKTOP_UPLOAD_RESPONSE_INVALID"},
        {"dropped", test::answers::drop_mid_body(100, 10), "DESKTOP_NETWORK_FAILED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_service.route("POST", std::string(test::kCreateUploadUrlPath), c.answer);
        EXPECT_EQ(begin("x", metadata_json(1, "x")).error_text(), c.error);
        // A failed begin leaves no session behind, which lets each row use the same id again.
        EXPECT_FALSE(is_live("x"));
        if (c.error == "DESKTOP_REMOTE_AUTH_REJECTED") {
            // The bridge forgot the verified session: nothing starts until it is verified again.
            EXPECT_EQ(begin("x", metadata_json(1, "x")).error_text(), "DESKTOP_REMOTE_AUTH_REQUIRED");
            // Without this, the rows after a rejected one would all report the missing session
            // instead of their own error.
            verify_session();
        }
    }
    // No PUT is opened until the authorisation has been accepted in full.
    EXPECT_EQ(m_storage.requests().size(), 0u);
}

TEST_F(UploadTest, AnAnswerOfExactly64KiBIsReadAndOneByteMoreIsRefused) {
    // The envelope around a key of `n` bytes: {"result":{"data":{"json":{"key":"..."}}}}.
    const std::size_t envelope = std::string(R"({"result":{"data":{"json":{"key":""}}}})").size();
    for (const std::size_t total : {std::size_t{65536}, std::size_t{65537}}) {
        SCOPED_TRACE(total);
        // The envelope is 39 bytes and "things/u2/" is 10, so a total of 65536 takes 65536 - 39 -
        // 10 = 65487 filler letters. None of the characters needs escaping in JSON, so the length
        // comes out exact.
        const std::string key = "things/u2/" + std::string(total - envelope - 10, 'k');
        m_service.route("POST", std::string(test::kCreateUploadUrlPath),
                        test::answers::trpc_result(Json{{"key", key}}));
        // A readable answer gets as far as the key check (another owner's key).
        EXPECT_EQ(begin("x", metadata_json(1, "x")).error_text(),
                  total == 65536 ? "DESKTOP_ATTACHMENT_KEY_DENIED" : "DESKTOP_UPLOAD_RESPONSE_INVALID");
    }
}

TEST_F(UploadTest, TheStorageStatusDecidesTheOutcomeThroughFinish) {
    static const struct {
        int status;
        bool stored;
    } cases[] = {{200, true}, {201, true}, {204, true}, {300, false}, {403, false}, {500, false}};
    // Statuses 200, 201 and 204 count as stored; 300 is the first value above that range and
    // already fails.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        m_storage.set_put_status(c.status);
        Result<std::string> key = upload("st" + std::to_string(c.status), "data");
        if (c.stored) {
            EXPECT_TRUE(key.has_value()) << key.error();
        } else {
            // The prefix names the step that failed: begin and the writes went through, and the
            // storage's refusal shows only in finish.
            EXPECT_EQ(key.error(), "finish: DESKTOP_UPLOAD_FAILED");
        }
    }
    // The service confirms only what the storage took.
    EXPECT_EQ(service_requests(test::kConfirmUploadPath).size(), 3u);
}

TEST_F(UploadTest, ACutPutEndsTheUploadWithTheFailureInFinish) {
    m_storage.set_put_fault(test::StoragePutFault::Drop);
    EXPECT_EQ(upload("cut", "data").error(), "finish: DESKTOP_UPLOAD_FAILED");
    EXPECT_FALSE(is_live("cut"));
    // A file the storage did not take must not be confirmed to the service.
    EXPECT_EQ(service_requests(test::kConfirmUploadPath).size(), 0u);
}

TEST_F(UploadTest, AFailedConfirmationStillAnswersTheKeyAndLeavesOneLine) {
    static const struct {
        const char* what;
        test::Handler answer;
    } cases[] = {
        {"500", test::answers::text(500, "oops")},
        {"service error", test::answers::trpc_error(400, Json{{"message", "no"}})},
        {"dropped", test::answers::drop_mid_body(10, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_service.route("POST", std::string(test::kConfirmUploadPath), c.answer);
        // Created anew for each row and before the upload, so it holds the lines of this one
        // upload only.
        ScopedDiagCapture capture;
        Result<std::string> key = upload("conf", "data");
        // The bytes are already stored when the confirmation fails, so the page still gets its
        // key; the failure shows only as the line checked below.
        ASSERT_TRUE(key.has_value()) << key.error();
        EXPECT_EQ(capture.lines(), std::vector<std::string>{kConfirmationFailedLine});
    }
}

TEST_F(UploadTest, AWorkerThatFailsAfterBeginLeavesItsErrorForTheFinish) {
    // A storage host that refuses every connection: the PUT fails as soon as it starts.
    const std::string key = "things/u1/t1/late";
    m_service.route("POST", std::string(test::kCreateUploadUrlPath),
                    test::answers::trpc_result(Json{{"key", key}, {"uploadUrl", refused_storage_url(key)}}));
    // Begin succeeds because it waits for the authorisation, not for the connection to the
    // storage.
    ASSERT_TRUE(begin("late", metadata_json(4, "late")).ok());
    ASSERT_TRUE(wait_idle());  // the worker has ended and closed the chunk channel

    // Two of the four declared bytes: the chunk finds the channel closed, but the received count
    // goes from 0 to 2.
    EXPECT_EQ(write("late", 0, "ab").error_text(), "DESKTOP_UPLOAD_ABORTED");
    // The byte count is checked before the worker's result, so the stored error does not show yet,
    // and this finish leaves the session live.
    EXPECT_EQ(finish("late").error_text(), "DESKTOP_UPLOAD_INCOMPLETE");
    // A failed handover still advanced the count: the same offset is refused.
    EXPECT_EQ(write("late", 0, "ab").error_text(), "DESKTOP_UPLOAD_CHUNK_INVALID");
    // Offset 2 is the expected one, so this fails only at the closed channel and brings the count
    // to 4. Only then can the finish below get past the count and return the worker's error.
    EXPECT_EQ(write("late", 2, "cd").error_text(), "DESKTOP_UPLOAD_ABORTED");
    EXPECT_EQ(finish("late").error_text(), "DESKTOP_UPLOAD_FAILED");
    EXPECT_FALSE(is_live("late"));
}

}  // namespace
}  // namespace korvane::transfer::testing
