/*
 * Drives the source side of the migration through its IPC commands and judges them by the answer,
 * the status message and the files left under m_root. A normal pass first calls allow_fallback and
 * open_source, since the commands are refused without them. Then begin creates the run and its
 * staging folder, appends fill the blob and manifest files, and stage checks these and moves the
 * run from exporting to staged; only then is a restart accepted. Later tests poison or hold the
 * run lock, or replace the file operations, to pin which commands wait, in what order queued
 * appends run and what a failure leaves behind.
 */
#include "migration/source_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <string>
#include <vector>

#include "command_fixture.h"
#include "desktop/startup_status.h"
#include "migration/store_files.h"
#include "support/answers_in_flight.h"

namespace korvane::migration::testing {
namespace {

using test::poison;
using test::url_of;

// Adds nothing to the shared fixture; it only gives these tests a suite name of their own.
class SourceCommandsTest : public MigrationCommandTest {};

// One call of each source command with well-formed arguments; the caller checks come first.
std::vector<CommandCall> every_source_call() {
    // Well formed, but the id of no run that a test has begun. A call that gets past the caller
    // checks therefore still finds no run to change.
    const std::string run(32, 'a');
    // The append calls carry no bytes together with the digest of no bytes, so their checksum is
    // correct and cannot be the reason for a refusal.
    const Bytes none;
    return {
        {"desktop_migration_begin", Json{{"ownerId", kOwner}, {"localSession", session_of(kOwner)}}},
        {"desktop_migration_append", Json{{"runId", run},
                                          {"fileId", 0},
                                          {"offset", 0},
                                          {"bytes", Json::array()},
                                          {"sha256", hex_of(none)}}},
        {"desktop_migration_append_manifest",
         Json{{"runId", run}, {"offset", 0}, {"bytes", Json::array()}, {"sha256", hex_of(none)}}},
        {"desktop_migration_stage",
         Json{{"runId", run}, {"descriptor", Json{{"size", 1}, {"sha256", std::string(64, 'a')}}}}},
        {"desktop_migration_source_restart", Json{{"runId", run}}},
        {"desktop_migration_source_progress", Json{{"failed", false}}},
    };
}

TEST_F(SourceCommandsTest, EveryStartOfTheShippedProgramIsRefusedAsNotACodeStart) {
    // Without a cold start that may fall back, from any window.
    open_source();
    for (const CommandCall& call : every_source_call()) {
        SCOPED_TRACE(call.command);
        EXPECT_EQ(source(call.command, call.args).error_text(), "MIGRATION_REQUIRES_COLD_START");
    }
    // Not even the migration folder exists: the refusal comes before anything is created on disk.
    EXPECT_FALSE(fs::exists(m_root));
}

TEST_F(SourceCommandsTest, CallerChecksKeepTheirOrderAndCodes) {
    allow_fallback();
    // Keeps the program running while the windows under test come and go.
    test::open_test_window(app(), "offline-migration-control", url_of(desktop::local_origin() + "/"));
    const std::string origin = desktop::service_origin(app());
    // The first two rows show the right page but the wrong window, or a main window that is open,
    // and answer the cold-start code. The others use the right window with a page that is not
    // exactly the service origin plus "/desktop-migration". The comparison is literal, so a bare
    // "?" or "#" at the end is enough to be refused.
    const CallerCase cases[] = {
        {"another window", "offline-migration-target", origin + "/desktop-migration", false,
         "MIGRATION_REQUIRES_COLD_START"},
        {"main window open", kSource, origin + "/desktop-migration", true, "MIGRATION_REQUIRES_COLD_START"},
        {"empty query", kSource, origin + "/desktop-migration?", false, "MIGRATION_CALLER_DENIED"},
        {"empty fragment", kSource, origin + "/desktop-migration#", false, "MIGRATION_CALLER_DENIED"},
        {"query", kSource, origin + "/desktop-migration?a=1", false, "MIGRATION_CALLER_DENIED"},
        {"trailing slash", kSource, origin + "/desktop-migration/", false, "MIGRATION_CALLER_DENIED"},
        {"other origin", kSource, "https://elsewhere.example/desktop-migration", false,
         "MIGRATION_CALLER_DENIED"},
        {"app's own origin", kSource, desktop::local_origin() + "/desktop-migration", false,
         "MIGRATION_CALLER_DENIED"},
        {"unreadable page", kSource, "", false, "MIGRATION_CALLER_DENIED"},
    };
    for (const CallerCase& c : cases) {
        expect_caller_refused(c, origin + "/desktop-migration", every_source_call());
        // An ASSERT that fails inside the helper leaves only the helper, so the loop has to be
        // ended by hand.
        if (HasFatalFailure()) return;
    }
    // Begin would have left this file and a restart would have been recorded, so neither refused
    // command had any effect.
    EXPECT_FALSE(fs::exists(m_root / "pending.json"));
    EXPECT_TRUE(backend().restarts().empty());
}

TEST_F(SourceCommandsTest, BeginChecksTheIdentityBeforeWritingAnything) {
    allow_fallback();
    open_source();
    // Starts from a fresh valid session each time, so a row differs from a good one only by the
    // change it makes.
    auto with = [](auto change) {
        Json session = session_of(kOwner);
        change(session);
        return session;
    };
    struct Case {
        const char* name;
        std::string owner;
        Json session;
    };
    // The session must be an object whose two user ids are texts equal to a non-empty owner. A
    // token is refused by its presence alone, even when its value is null.
    const Case cases[] = {
        {"empty owner", "", session_of("")},
        {"token null", kOwner, with([](Json& s) { s["session"]["token"] = nullptr; })},
        {"token", kOwner, with([](Json& s) { s["session"]["token"] = "secret"; })},
        {"user id as number", "42", with([](Json& s) {
             // The owner and the session's userId both read "42", so the only thing wrong is that
             // user.id is a number. A check that turned it into text first would let this row
             // pass.
             s["user"]["id"] = 42;
             s["session"]["userId"] = "42";
         })},
        {"another user", kOwner, with([](Json& s) { s["user"]["id"] = "user-2"; })},
        {"another session user", kOwner, with([](Json& s) { s["session"]["userId"] = "user-2"; })},
        {"no session", kOwner, with([](Json& s) { s.erase("session"); })},
        {"not an object", kOwner, Json("session")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(source("desktop_migration_begin", Json{{"ownerId", c.owner}, {"localSession", c.session}})
                      .error_text(),
                  "MIGRATION_IDENTITY_INVALID");
    }
    // All rows were refused before begin created its folder. The valid begin that follows shows
    // that the refusals did not block the window either.
    EXPECT_FALSE(fs::exists(m_root));

    const std::string run = begin();
    EXPECT_EQ(run.size(), 32u);
    EXPECT_EQ(run.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(staging(run)));
    // Compares the whole file, so the key order, the untouched session and the first phase are all
    // pinned.
    EXPECT_EQ(read_text(m_root / "pending.json"),
              R"({"runId":")" + run + R"(","ownerId":"user-1","sourceOrigin":")" +
                  desktop::service_origin(app()) + R"(","localSession":)" + session_of(kOwner).dump() +
                  R"(,"phase":"exporting","importedBootId":null})");
}

TEST_F(SourceCommandsTest, BeginRefusesAnActivatedHostAndAMissingRandomSource) {
    allow_fallback();
    open_source();
    // No begin has succeeded yet, so the folder for the marker file has to be made here.
    fs::create_directories(m_root);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // command looks for it.
    std::ofstream(m_root / "activated.json") << R"({"schemaVersion":1,"runId":"x"})";
    EXPECT_EQ(begin_answer().error_text(), "MIGRATION_TARGET_ALREADY_ACTIVE");
    fs::remove(m_root / "activated.json");

    m_random_source = m_home / "no-random";
    // The changed random source takes effect with a new start of the program, after which the
    // fallback and the window have to be set up again.
    start();
    allow_fallback();
    open_source();
    EXPECT_EQ(begin_answer().error_text(), "MIGRATION_RANDOM_UNAVAILABLE");
    // The id is needed before anything can be stored under it, so a failed draw leaves neither a
    // record nor a staging folder.
    EXPECT_FALSE(fs::exists(m_root / "pending.json"));
    EXPECT_FALSE(fs::exists(m_root / "staging"));
}

TEST_F(SourceCommandsTest, AppendsStoreChunksAndReportProgressOnlyWhenStored) {
    allow_fallback();
    open_source();
    // With no run begun there is nothing to compare the id with, hence this code and not
    // MIGRATION_GENERATION_CHANGED.
    EXPECT_EQ(append(std::string(32, 'a'), 0, 0, Bytes{}).error_text(), "MIGRATION_NOT_STAGED");
    const std::string run = begin();
    const std::string before = status_message();

    const Bytes chunk = pattern_bytes(1000);
    // File ids need not start at 0 or follow each other: id 3 goes straight to blob-3.bin.
    ASSERT_TRUE(append(run, 3, 0, chunk).ok());
    EXPECT_EQ(status_message(), kBlobSavedStatus);
    EXPECT_EQ(read_text(staging(run) / "blob-3.bin"), std::string(chunk.begin(), chunk.end()));
    ASSERT_TRUE(append_manifest(run, 0, Bytes{'{'}).ok());
    EXPECT_EQ(status_message(), kManifestSavedStatus);

    // A known text in place of the last status, so that any message written by a failing append
    // would show.
    desktop::set_startup_status(app(), "before");
    Bytes altered = chunk;
    // Flips one bit and keeps the length, so the resent chunk covers the same 1000 bytes and
    // differs only in content.
    altered[10] ^= 1;
    std::string upper = run;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* name;
        headless::Answer answer;
        const char* error;
    };
    // The appends run here, in list order, while the array is filled; the loop below only compares
    // their answers. Blob 3 holds 1000 bytes, so offset 2000 would leave a hole. The checksum row
    // uses the correct offset 1000, so that only its digest is wrong. The other run's id differs
    // from the real one in its last digit alone.
    const Case cases[] = {
        {"resent chunk conflicts", append(run, 3, 0, altered), "MIGRATION_CHUNK_CONFLICT"},
        {"gap", append(run, 3, 2000, chunk), "MIGRATION_CHUNK_GAP"},
        {"wrong checksum",
         source_raw("desktop_migration_append", R"({"runId":")" + run +
                                                    R"(","fileId":3,"offset":1000,"bytes":[1],"sha256":")" +
                                                    hex_of(chunk) + R"("})"),
         "MIGRATION_CHUNK_INVALID"},
        {"manifest gap", append_manifest(run, 5, Bytes{'x'}), "MIGRATION_CHUNK_GAP"},
        {"another run", append(run.substr(0, 31) + (run[31] == 'a' ? "b" : "a"), 3, 1000, chunk),
         "MIGRATION_GENERATION_CHANGED"},
        {"run id in upper case", append(upper, 3, 1000, chunk), "MIGRATION_GENERATION_CHANGED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.answer.error_text(), c.error);
    }
    // A failed append leaves the message as it was, so the control page sees the migration stall.
    EXPECT_EQ(status_message(), "before");
    (void)before;
    // A resent chunk that matches succeeds again.
    EXPECT_TRUE(append(run, 3, 0, chunk).ok());
}

TEST_F(SourceCommandsTest, StageChecksTheDescriptorTheManifestAndItsBlobs) {
    allow_fallback();
    open_source();
    const std::string run = begin();
    const Bytes blob = pattern_bytes(300'000);
    ASSERT_TRUE(send_blob(run, 0, blob).ok());
    // The manifest lists the blob that was just sent, so a failure below comes from the descriptor
    // or the manifest file and not from the blob.
    const std::string text = manifest_text(kOwner, {blob});

    // Nothing appended yet: neither manifest file exists.
    EXPECT_EQ(stage(run, descriptor_of(text)).error_text(), "MIGRATION_READ_FAILED");
    ASSERT_TRUE(send_manifest(run, text).ok());

    std::string upper_digest = sha256_hex(text);
    for (char& c : upper_digest)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* name;
        Json descriptor;
        const char* error;
    };
    // The first four rows fail on the form of the descriptor: 2^53 is one more than the largest
    // integer that JavaScript holds exactly, and the digest must be 64 lowercase hex digits. The
    // last two are well formed but do not fit the manifest file, one by its size and one by its
    // digest.
    const Case cases[] = {
        {"size 0", Json{{"size", 0}, {"sha256", sha256_hex(text)}}, "MIGRATION_MANIFEST_DESCRIPTOR_INVALID"},
        {"size 2^53", Json{{"size", 9'007'199'254'740'992ull}, {"sha256", sha256_hex(text)}},
         "MIGRATION_MANIFEST_DESCRIPTOR_INVALID"},
        {"upper-case digest", Json{{"size", text.size()}, {"sha256", upper_digest}},
         "MIGRATION_MANIFEST_DESCRIPTOR_INVALID"},
        {"short digest", Json{{"size", text.size()}, {"sha256", std::string(63, 'a')}},
         "MIGRATION_MANIFEST_DESCRIPTOR_INVALID"},
        {"one byte short", Json{{"size", text.size() - 1}, {"sha256", sha256_hex(text)}},
         "MIGRATION_MANIFEST_SIZE"},
        {"wrong digest", Json{{"size", text.size()}, {"sha256", std::string(64, '0')}},
         "MIGRATION_MANIFEST_HASH_MISMATCH"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stage(run, c.descriptor).error_text(), c.error);
    }
    // The manifest keeps its .part name after a refusal, which lets the same run be staged below
    // without sending it again.
    EXPECT_TRUE(fs::exists(staging(run) / "manifest.part"));
    EXPECT_FALSE(fs::exists(staging(run) / "manifest-descriptor.json"));
    EXPECT_EQ((*pending_file())["phase"], "exporting");

    headless::Answer staged = stage(run, descriptor_of(text));
    ASSERT_TRUE(staged.ok()) << staged.error_text();
    EXPECT_EQ(staged.result, "null");
    // Success moves the text from manifest.part to manifest.json, so the name alone tells whether
    // a manifest has passed its checks.
    EXPECT_FALSE(fs::exists(staging(run) / "manifest.part"));
    EXPECT_EQ(read_text(staging(run) / "manifest.json"), text);
    // The descriptor is stored as compact JSON with size before sha256, and the test pins it to
    // the character.
    EXPECT_EQ(read_text(staging(run) / "manifest-descriptor.json"),
              R"({"size":)" + std::to_string(text.size()) + R"(,"sha256":")" + sha256_hex(text) + R"("})");
    EXPECT_EQ((*pending_file())["phase"], "staged");

    // Staging again reads "manifest.json" and checks it all again.
    fs::remove(staging(run) / "manifest-descriptor.json");
    // This works although the phase is already staged and manifest.part is gone, and it writes the
    // missing descriptor file again.
    EXPECT_TRUE(stage(run, descriptor_of(text)).ok());
    EXPECT_TRUE(fs::exists(staging(run) / "manifest-descriptor.json"));
    // A staged run takes no more chunks.
    EXPECT_EQ(append(run, 0, 0, Bytes{}).error_text(), "MIGRATION_PHASE_INVALID");
    EXPECT_EQ(append_manifest(run, 0, Bytes{}).error_text(), "MIGRATION_PHASE_INVALID");
}

TEST_F(SourceCommandsTest, StageRefusesAManifestThatFailsItsChecksAndChangesNothing) {
    allow_fallback();
    open_source();
    const std::string run = begin();
    Json manifest = Json::parse(manifest_text(kOwner, {}));
    // Removes one table by its position, so this index depends on the order in which manifest_text
    // lists the tables.
    manifest["tables"].erase(manifest["tables"].begin() + 13);  // "sessions"
    const std::string text = manifest.dump();
    ASSERT_TRUE(send_manifest(run, text).ok());
    // The descriptor is computed from the damaged text, so size and digest agree and only the
    // check of the content can refuse it.
    EXPECT_EQ(stage(run, descriptor_of(text)).error_text(), "MIGRATION_TABLE_MISSING");
    EXPECT_TRUE(fs::exists(staging(run) / "manifest.part"));
    EXPECT_FALSE(fs::exists(staging(run) / "manifest.json"));
    EXPECT_EQ((*pending_file())["phase"], "exporting");
}

TEST_F(SourceCommandsTest, StagePassesOnTheManifestChecksFirstFailure) {
    allow_fallback();
    open_source();
    const Bytes blob = pattern_bytes(1000);
    // Describes the blob correctly. Whether stage finds it depends on the row's blob_sent, which
    // is false for the missing-blob row.
    Json missing_blob = Json::parse(manifest_text(kOwner, {blob}));
    Json wrong_size = missing_blob;
    // The file that is sent holds 1000 bytes, so the manifest's 999 is wrong by one.
    wrong_size["blobs"][0]["size"] = 999;
    struct Case {
        const char* name;
        std::string manifest;
        bool blob_sent;
        const char* error;
    };
    const Case cases[] = {
        {"not one JSON value", manifest_text(kOwner, {}) + " x", false, "MIGRATION_MANIFEST_INVALID"},
        {"another owner", manifest_text("user-2", {}), false, "MIGRATION_MANIFEST_INVALID"},
        {"blob file missing", missing_blob.dump(), false, "MIGRATION_BLOB_MISSING"},
        {"blob of another size", wrong_size.dump(), true, "MIGRATION_BLOB_SIZE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row begins a run of its own, so no blob or manifest of an earlier row can affect
        // the result. Begin accepts this although the run before it is still exporting.
        const std::string run = begin();
        if (c.blob_sent) {
            ASSERT_TRUE(send_blob(run, 0, blob).ok());
        }
        ASSERT_TRUE(send_manifest(run, c.manifest).ok());
        // The descriptor again belongs to the row's own text, which leaves the manifest's content
        // or its blobs as the cause of the failure.
        EXPECT_EQ(stage(run, descriptor_of(c.manifest)).error_text(), c.error);
        EXPECT_EQ((*pending_file())["phase"], "exporting");
    }
}

TEST_F(SourceCommandsTest, StoreProblemsAnswerTheStoresCodes) {
    allow_fallback();
    open_source();
    // A run whose id cannot name a staging folder (only a damaged "pending.json" can hold one).
    const std::string run = begin();
    // Changes only the run id of a record that begin wrote, so the file still parses as a valid
    // record.
    Json damaged = *pending_file();
    damaged["runId"] = "not-a-run-id";
    std::ofstream(m_root / "pending.json", std::ios::trunc) << damaged.dump();
    // The running program has the run in its cache and would not look at the edited file; a new
    // start reads it.
    start();
    allow_fallback();
    open_source();
    // This id equals the one in the file, so the comparison of ids passes and the refusal comes
    // from the id itself. The real id, tried last, no longer matches the record and answers
    // another code.
    EXPECT_EQ(append("not-a-run-id", 0, 0, Bytes{}).error_text(), "MIGRATION_INVALID_RUN");
    EXPECT_EQ(stage("not-a-run-id", descriptor_of("{}")).error_text(), "MIGRATION_INVALID_RUN");
    EXPECT_EQ(append(run, 0, 0, Bytes{}).error_text(), "MIGRATION_GENERATION_CHANGED");

    m_data_folder_available = false;
    // Starting again also empties the cache, so the append has to go to the missing folder to look
    // for its run.
    start();
    allow_fallback();
    open_source();
    EXPECT_EQ(begin_answer().error_text(), "MIGRATION_STORAGE_UNAVAILABLE");
    EXPECT_EQ(append(run, 0, 0, Bytes{}).error_text(), "MIGRATION_STORAGE_UNAVAILABLE");
}

TEST_F(SourceCommandsTest, SourceRestartRestartsOnlyAStagedRunAndNeverAnswers) {
    allow_fallback();
    open_source();
    const std::string run = begin();
    // The run is still exporting, and a restart now would leave it without a checked manifest.
    EXPECT_EQ(source("desktop_migration_source_restart", Json{{"runId", run}}).error_text(),
              "MIGRATION_PHASE_INVALID");
    EXPECT_TRUE(backend().restarts().empty());

    // A manifest that lists no blobs is enough to reach the staged phase.
    ASSERT_TRUE(send_manifest(run, manifest_text(kOwner, {})).ok());
    ASSERT_TRUE(stage(run, descriptor_of(manifest_text(kOwner, {}))).ok());
    // The restart takes no run lock: even a poisoned one does not keep the program from restarting.
    poison(state().run_lock);
    // Calls invoke and keeps the future, because source() returns an answer and this command gives
    // none.
    auto answer = m_harness->invoke(kSource, std::nullopt, "desktop_migration_source_restart",
                                    Json{{"runId", run}}.dump());
    // The program must have ended before the answer is read: only then is it settled that the call
    // stays unanswered.
    ASSERT_TRUE(m_harness->wait_for_exit().has_value());
    EXPECT_EQ(backend().restarts().size(), 1u);
    EXPECT_EQ(headless::wait_for(answer)->kind, headless::Answer::Kind::Unanswered);
    // The restart leaves the phase alone, so the next start finds the run still staged.
    EXPECT_EQ((*pending_file())["phase"], "staged");
}

TEST_F(SourceCommandsTest, PoisonedRunLockRefusesTheLockingCommandsButNotTheProgressReport) {
    allow_fallback();
    open_source();
    // No run has been begun, so a command that looked for the run first would answer
    // MIGRATION_NOT_STAGED. The code expected below shows that the lock is taken before that.
    poison(state().run_lock);
    for (const CommandCall& call : every_source_call()) {
        SCOPED_TRACE(call.command);
        const std::string command = call.command;
        // Left out because it takes no run lock, as the restart test shows with a poisoned one.
        if (command == "desktop_migration_source_restart") continue;
        headless::Answer answer = source(call.command, call.args);
        if (command == "desktop_migration_source_progress") {
            EXPECT_TRUE(answer.ok());
        } else {
            EXPECT_EQ(answer.error_text(), "MIGRATION_STATE_UNAVAILABLE");
        }
    }
}

// The appends flush each chunk and the stage reads the whole manifest: while one of them holds the run
// lock, the thread that delivers IPC goes on serving other calls, and the queued calls still run in
// the order they arrived.
TEST_F(SourceCommandsTest, LockedWorkNeverHoldsTheIpcThreadAndKeepsArrivalOrder) {
    allow_fallback();
    open_source();
    const std::string run = begin();
    // Fills a whole chunk, so the second append starts at exactly kChunkLimit and fits only once
    // the first is stored.
    const Bytes first = pattern_bytes(kChunkLimit, 1);
    const Bytes second = pattern_bytes(10, 2);
    auto args = [&](std::uint64_t offset, const Bytes& bytes) {
        return R"({"runId":")" + run + R"(","fileId":0,"offset":)" + std::to_string(offset) + R"(,"bytes":)" +
               bytes_json(bytes) + R"(,"sha256":")" + hex_of(bytes) + R"("})";
    };
    // Declared outside the callable, because the answers can arrive only after the lock is
    // released and are awaited below.
    std::future<headless::Answer> one;
    std::future<headless::Answer> two;
    ASSERT_TRUE(
        with_run_lock(state(), [&]() -> Result<void> {
            one = m_harness->invoke(kSource, std::nullopt, "desktop_migration_append", args(0, first));
            two = m_harness->invoke(kSource, std::nullopt, "desktop_migration_append",
                                    args(kChunkLimit, second));
            // Served at once although both appends wait for the run lock.
            headless::Answer progress = source("desktop_migration_source_progress", Json{{"failed", true}});
            // The progress report was sent after both appends. If one of them blocked the IPC
            // thread while waiting for the lock, this answer could not arrive before the lock is
            // released.
            EXPECT_TRUE(progress.ok()) << progress.error_text();
            EXPECT_EQ(status_message(), kSourceFailedStatus);
            // A wait of zero seconds only looks at the future: the first append must still be
            // waiting for the lock.
            EXPECT_EQ(one.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
            return {};
        }).has_value());
    // Out of order, the second would be a gap.
    EXPECT_TRUE(headless::wait_for(one)->ok());
    EXPECT_TRUE(headless::wait_for(two)->ok());
    EXPECT_EQ(fs::file_size(staging(run) / "blob-0.bin"), kChunkLimit + 10);
}

// Fails the flush of the append numbered `failing` (from 0; -1: none), after its chunk was written.
class FailingFlush : public StoreFiles {
public:
    explicit FailingFlush(int failing) : m_failing(failing) {}
    int fsync(int fd) override {
        // Counts all fsync calls made through this object, so the number names an append only as
        // long as an append flushes once and nothing else flushes in between. With -1 the
        // comparison never holds, since the count starts at 0.
        if (m_flushes++ == m_failing) {
            // Reports the failure as the system call does, by -1 and errno, without flushing
            // anything.
            errno = EIO;
            return -1;
        }
        return StoreFiles::fsync(fd);
    }

private:
    const int m_failing;
    // Atomic because the appends do not run on the test's own thread.
    std::atomic<int> m_flushes{0};
};

// The source page keeps several chunks of a blob in flight. They are appended in the order sent, and
// when one fails (its checksum, or its flush after its bytes were written) every chunk sent after it
// is refused as a gap: the file holds exactly the chunks before the failing one.
TEST_F(SourceCommandsTest, AChunkFailingAmongChunksInFlightStopsEveryChunkSentAfterIt) {
    allow_fallback();
    open_source();
    constexpr std::size_t kChunks = 6;
    // Six full chunks, so chunk i starts at i * kChunkLimit and no chunk is shorter than the
    // others.
    const Bytes blob = pattern_bytes(kChunks * kChunkLimit);
    // The failing chunk is the first, one in the middle or the last, since the number of chunks
    // stored before it and refused after it differs. With the last one failing, no gap is expected
    // at all.
    const struct {
        const char* name;
        std::size_t failing;
        bool flush;
        const char* error;
    } cases[] = {
        {"the first chunk's checksum", 0, false, "MIGRATION_CHUNK_INVALID"},
        {"a chunk's checksum", 2, false, "MIGRATION_CHUNK_INVALID"},
        {"a chunk's flush", 3, true, "MIGRATION_WRITE_FAILED"},
        {"the last chunk's checksum", kChunks - 1, false, "MIGRATION_CHUNK_INVALID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string run = begin();
        // Created after begin, so that nothing begin flushes is counted and flush 0 belongs to the
        // first chunk.
        FailingFlush flush(c.flush ? static_cast<int>(c.failing) : -1);
        // Declared after flush and therefore destroyed before it, so the installed object outlives
        // its use. Both end with the row, and the next begin runs without them.
        ScopedStoreFiles installed(flush);
        std::vector<std::future<headless::Answer>> answers;
        // Sent while the run lock is held, so that every chunk is in flight before the first is appended.
        ASSERT_TRUE(with_run_lock(state(), [&]() -> Result<void> {
                        for (std::size_t i = 0; i < kChunks; ++i) {
                            const Bytes chunk = chunk_at(blob, i * kChunkLimit);
                            // For a checksum row the failing chunk gets the digest of one other
                            // byte, while its offset and bytes stay correct. A flush row sends
                            // only correct digests.
                            const std::string sha256 =
                                i == c.failing && !c.flush ? hex_of(pattern_bytes(1)) : hex_of(chunk);
                            answers.push_back(m_harness->invoke(
                                kSource, std::nullopt, "desktop_migration_append",
                                R"({"runId":")" + run + R"(","fileId":0,"offset":)" +
                                    std::to_string(i * kChunkLimit) + R"(,"bytes":)" + bytes_json(chunk) +
                                    R"(,"sha256":")" + sha256 + R"("})"));
                        }
                        return {};
                    }).has_value());
        // With failing 3, for example, chunks 0 to 2 succeed, chunk 3 answers c.error, and chunks
        // 4 and 5 answer the gap code.
        test::expect_stopped_at(answers, c.failing, c.error, "MIGRATION_CHUNK_GAP");
        // In the flush row the bytes of chunk 3 had already been written, so they must be taken
        // off again. If they stayed, the file would end at 4 * kChunkLimit, chunk 4 would fit
        // there, and a chunk reported as failed would remain in the blob.
        EXPECT_EQ(
            read_text(staging(run) / "blob-0.bin"),
            std::string(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(c.failing * kChunkLimit)));
    }
}

}  // namespace
}  // namespace korvane::migration::testing
