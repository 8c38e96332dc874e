/*
 * Runs the commands of the migration target window against a headless program and compares their
 * answers, mostly by exact error code, with what is left in the store's folder. A test begins with
 * a run that the source page has staged, and the run's id goes along with the calls bound to it.
 * The phase in "pending.json" then moves from staged to imported to verified, and the last step is
 * accepted only from a later start of the program than the import. Tests reach rarer states by
 * rewriting, blocking or removing files, mostly followed by a new start on the same folders.
 */
#include "migration/target_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_fixture.h"
#include "migration/local_qualification.h"

namespace korvane::migration::testing {
namespace {

using test::poison;
using test::url_of;

// A run staged by the source page, then the target window open on the app's own page.
class TargetCommandsTest : public MigrationCommandTest {
protected:
    // The order matters: the source page has to be open to stage the run, and the target window
    // opens last, when there is a run for it to find. The 300,000 bytes are long enough for one
    // full chunk and a remainder, which the read test fetches as two calls.
    void SetUp() override {
        MigrationCommandTest::SetUp();
        allow_fallback();
        open_source();
        m_blob = pattern_bytes(300'000);
        m_run = staged_run({m_blob});
        open_target();
    }

    // Sends a command from the target window with the current m_run added. The context command is
    // left without it, since it is the one that tells the page the id. m_run is read at the time
    // of the call, so a test that assigns it changes the calls that follow.
    headless::Answer call(const std::string& command, Json args = Json::object()) {
        if (command != "desktop_migration_target_context") args["runId"] = m_run;
        return target(command, args);
    }
    // File id 0 is the single blob staged in SetUp; another id, such as 7, names a blob that the
    // run does not have.
    headless::Answer read_chunk(std::uint32_t file_id, std::uint64_t offset, std::uint64_t length) {
        return call("desktop_migration_read_chunk",
                    Json{{"fileId", file_id}, {"offset", offset}, {"length", length}});
    }
    headless::Answer read_manifest_chunk(std::uint64_t offset, std::uint64_t length) {
        return call("desktop_migration_read_manifest_chunk", Json{{"offset", offset}, {"length", length}});
    }
    // The next start of the program on the same folders, with the target window open again.
    void restart_program() {
        start();
        open_target();
    }
    // Writes "pending.json" as given, and starts the program anew so that it is read.
    void replace_pending(const Json& record) {
        // The stream is a temporary, closed at the end of this statement, so the whole record is
        // on disk before the new start reads it.
        std::ofstream(m_root / "pending.json", std::ios::trunc) << record.dump();
        restart_program();
    }

    // The staged content of file 0, kept as the expected value for the chunk reads.
    Bytes m_blob;
    // Id of the staged run as call() sends it. One test replaces it to match a damaged record.
    std::string m_run;
};

// The commands that answer MIGRATION_STATE_UNAVAILABLE once the run lock is poisoned. The restart
// is left out because it still works then, so tests that cover it name it separately.
const char* const kLockedCommands[] = {
    "desktop_migration_target_context",
    "desktop_migration_read_manifest",
    "desktop_migration_read_manifest_chunk",
    "desktop_migration_read_chunk",
    "desktop_migration_imported",
    "desktop_migration_verified",
};

// Gives the two chunk reads a small range that is valid for the staged run, one byte at offset 0,
// so a refusal comes from the state under test and not from the arguments. The run id is not
// included; call() or the test adds it.
Json args_for(const std::string& command) {
    if (command == "desktop_migration_read_chunk") return Json{{"fileId", 0}, {"offset", 0}, {"length", 1}};
    if (command == "desktop_migration_read_manifest_chunk") return Json{{"offset", 0}, {"length", 1}};
    return Json::object();
}

// Tries calling windows and pages against the target commands. Only the first case has the right
// window on the right page, and it is refused because the main window is open. The others differ
// in the window or in a part of the address, down to a bare "?" or "#", and get the caller code.
TEST_F(TargetCommandsTest, CallerChecksKeepTheirOrderAndCodes) {
    const std::string local = desktop::local_origin();
    const CallerCase cases[] = {
        {"main window open, right page", kTarget, local + "/migration-target.html", true,
         "MIGRATION_REQUIRES_COLD_START"},
        {"another window", "offline-migration-control", local + "/migration-target.html", false,
         "MIGRATION_CALLER_DENIED"},
        {"empty query", kTarget, local + "/migration-target.html?", false, "MIGRATION_CALLER_DENIED"},
        {"empty fragment", kTarget, local + "/migration-target.html#", false, "MIGRATION_CALLER_DENIED"},
        {"other path", kTarget, local + "/index.html", false, "MIGRATION_CALLER_DENIED"},
        {"service origin", kTarget, desktop::service_origin(app()) + "/migration-target.html", false,
         "MIGRATION_CALLER_DENIED"},
        {"other host", kTarget, "korvane://elsewhere/migration-target.html", false,
         "MIGRATION_CALLER_DENIED"},
        {"unreadable page", kTarget, "", false, "MIGRATION_CALLER_DENIED"},
    };
    // SetUp has already opened the target window on the right page. It has to go first, since the
    // cases use the same label with other pages.
    ASSERT_TRUE(app().get_webview_window(kTarget)->destroy().has_value());
    std::vector<CommandCall> calls;
    for (const char* command : kLockedCommands) {
        Json args = args_for(command);
        args["runId"] = m_run;
        calls.push_back({command, std::move(args)});
    }
    // The restart is not among the locked commands, but the same caller checks must hold for it.
    calls.push_back({"desktop_migration_restart", Json{{"runId", m_run}}});
    for (const CallerCase& c : cases) {
        expect_caller_refused(c, local + "/migration-target.html", calls);
        // A fatal failure inside the helper returns only from the helper, so the loop has to look
        // for it and stop here.
        if (HasFatalFailure()) return;
    }
    // The refused calls included the import, the verification and the restart, so a check made too
    // late would show as a changed phase.
    EXPECT_EQ((*pending_file())["phase"], "staged");
}

TEST_F(TargetCommandsTest, ContextAnswersEveryPhaseAndTheRunBoundCommandsCheckIt) {
    headless::Answer context = call("desktop_migration_target_context");
    ASSERT_TRUE(context.ok()) << context.error_text();
    // Compared as text, which pins the order of the keys and the spacing as well as the values.
    EXPECT_EQ(context.result, R"({"runId":")" + m_run + R"(","phase":"staged","canVerify":false})");

    // The record is put back to an earlier phase than staged: the context still answers, while the
    // commands that work on a finished staging refuse.
    Json exporting = *pending_file();
    exporting["phase"] = "exporting";
    replace_pending(exporting);
    EXPECT_EQ(call("desktop_migration_target_context").result,
              R"({"runId":")" + m_run + R"(","phase":"exporting","canVerify":false})");
    struct Case {
        const char* name;
        headless::Answer answer;
    };
    // The calls run here, in the order listed, while the array is being filled; the loop below
    // only compares the stored answers.
    const Case refused[] = {
        {"read manifest", call("desktop_migration_read_manifest")},
        {"read manifest chunk", read_manifest_chunk(0, 1)},
        {"read chunk", read_chunk(0, 0, 1)},
        {"imported", call("desktop_migration_imported")},
        {"restart", call("desktop_migration_restart")},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.answer.error_text(), "MIGRATION_PHASE_INVALID");
    }
    // Verification in a phase before the import asks for the import and restart first.
    EXPECT_EQ(call("desktop_migration_verified").error_text(), "MIGRATION_RESTART_REQUIRED");
    // The refused restart must not have reached the backend either.
    EXPECT_TRUE(backend().restarts().empty());

    std::string upper = m_run;
    // Run ids are compared exactly, so the same id in capitals counts as another run. The cast to
    // unsigned char is needed because toupper is undefined for a negative char value.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(target("desktop_migration_read_manifest", Json{{"runId", upper}}).error_text(),
              "MIGRATION_GENERATION_CHANGED");

    fs::remove(m_root / "pending.json");
    restart_program();
    EXPECT_EQ(call("desktop_migration_target_context").error_text(), "MIGRATION_NOT_STAGED");
    // Written without a new start: after the answer that nothing is staged, the next command still
    // looks at the file. A record that cannot be parsed gets its own code and is not taken for a
    // missing one.
    std::ofstream(m_root / "pending.json") << "{";
    EXPECT_EQ(call("desktop_migration_imported").error_text(), "MIGRATION_STATE_INVALID");
}

// Reads the manifest and the blob back through the commands and compares them with the files and
// with the staged bytes. Then it goes through the edges of the range checks and through a damaged
// and a missing descriptor.
TEST_F(TargetCommandsTest, ReadsAnswerExactlyTheStoredBytes) {
    const std::string manifest = *read_text(staging(m_run) / "manifest.json");
    headless::Answer descriptor = call("desktop_migration_read_manifest");
    ASSERT_TRUE(descriptor.ok()) << descriptor.error_text();
    EXPECT_EQ(descriptor.value(), descriptor_of(manifest));

    // Starts one full chunk into the blob, so an offset that was ignored would return the wrong
    // bytes.
    headless::Answer chunk = read_chunk(0, kChunkLimit, 300'000 - kChunkLimit);
    ASSERT_TRUE(chunk.ok()) << chunk.error_text();
    EXPECT_EQ(chunk.value().get<Bytes>(), Bytes(m_blob.begin() + kChunkLimit, m_blob.end()));
    EXPECT_EQ(read_chunk(0, 0, kChunkLimit).value().size(), kChunkLimit);
    headless::Answer head = read_manifest_chunk(0, 10);
    ASSERT_TRUE(head.ok()) << head.error_text();
    EXPECT_EQ(head.value().get<Bytes>(), Bytes(manifest.begin(), manifest.begin() + 10));

    struct Case {
        const char* name;
        headless::Answer answer;
        std::string expected;  // the result, or the error text
    };
    // At the end of the blob, 300,000 + 0 still fits and gives an empty list, while 300,000 + 1
    // does not. UINT64_MAX + 1 wraps round to 0 in 64 bits, so a plain sum compared with the size
    // would let it through. The missing blob fails even though no bytes are asked for.
    const Case cases[] = {
        // The two reads keep their different codes for an over-long length.
        {"blob chunk over the limit", read_chunk(0, 0, kChunkLimit + 1), "MIGRATION_PHASE_INVALID"},
        {"manifest chunk over the limit", read_manifest_chunk(0, kChunkLimit + 1), "MIGRATION_CHUNK_INVALID"},
        {"blob empty at its end", read_chunk(0, 300'000, 0), "[]"},
        {"manifest empty at its end", read_manifest_chunk(manifest.size(), 0), "[]"},
        {"blob one past its end", read_chunk(0, 300'000, 1), "MIGRATION_CHUNK_INVALID"},
        {"manifest one past its end", read_manifest_chunk(manifest.size(), 1), "MIGRATION_CHUNK_INVALID"},
        {"offset and length overflow", read_chunk(0, UINT64_MAX, 1), "MIGRATION_CHUNK_INVALID"},
        {"missing blob", read_chunk(7, 0, 0), "MIGRATION_READ_FAILED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.answer.ok() ? c.answer.result : c.answer.error_text(), c.expected);
    }

    // This is valid JSON but no usable descriptor, hence a different code from the missing file
    // below. No restart is needed, as the descriptor is read from disk again by the call.
    std::ofstream(staging(m_run) / "manifest-descriptor.json", std::ios::trunc)
        << R"({"size":"1","sha256":"a"})";
    EXPECT_EQ(call("desktop_migration_read_manifest").error_text(), "MIGRATION_MANIFEST_INVALID");
    fs::remove(staging(m_run) / "manifest-descriptor.json");
    EXPECT_EQ(call("desktop_migration_read_manifest").error_text(), "MIGRATION_READ_FAILED");
}

// Follows a run through import, restart and verification. The import stores the boot id of the
// current start, and verification is open only when the program's boot id differs from the stored
// one.
TEST_F(TargetCommandsTest, ImportAndVerifyNeedARestartBetweenThem) {
    EXPECT_EQ(call("desktop_migration_imported").result, "null");
    // The first call has moved the phase on from staged, so a repeated import is refused, unlike a
    // repeated verification.
    EXPECT_EQ(call("desktop_migration_imported").error_text(), "MIGRATION_PHASE_INVALID");
    const Json imported = *pending_file();
    EXPECT_EQ(imported["phase"], "imported");
    EXPECT_EQ(imported["importedBootId"], *boot_id(state()));
    // The reads work in every target phase.
    EXPECT_TRUE(read_chunk(0, 0, 1).ok());

    // The same start of the program cannot confirm what it restored itself.
    EXPECT_EQ(call("desktop_migration_target_context").value()["canVerify"], false);
    EXPECT_EQ(call("desktop_migration_verified").error_text(), "MIGRATION_RESTART_REQUIRED");
    EXPECT_FALSE(fs::exists(m_root / "activated.json"));
    EXPECT_FALSE(fs::exists(m_root / "qualification.json"));

    // Invoked directly instead of through call(), because the program exits without answering. The
    // test waits for the exit first and then finds the call unanswered.
    auto restart =
        m_harness->invoke(kTarget, std::nullopt, "desktop_migration_restart", Json{{"runId", m_run}}.dump());
    ASSERT_TRUE(m_harness->wait_for_exit().has_value());
    EXPECT_EQ(backend().restarts().size(), 1u);
    EXPECT_EQ(headless::wait_for(restart)->kind, headless::Answer::Kind::Unanswered);

    // The backend only records that a restart was asked for; the new start is made here, on the
    // same folders.
    restart_program();
    EXPECT_EQ(call("desktop_migration_target_context").value()["canVerify"], true);
    EXPECT_EQ(call("desktop_migration_verified").result, "null");
    EXPECT_EQ(read_text(m_root / "activated.json"), R"({"schemaVersion":1,"runId":")" + m_run + R"("})");
    EXPECT_EQ((*pending_file())["phase"], "verified");
    // Verification changes the phase but keeps the boot id of the import.
    EXPECT_EQ((*pending_file())["importedBootId"], imported["importedBootId"]);
    const Json qualification = Json::parse(*read_text(m_root / "qualification.json"));
    EXPECT_EQ(qualification,
              valid_qualification(kOwner, desktop::service_origin(app()), session_of(kOwner), m_run));
    // Verified may run again; reads and the restart still work.
    EXPECT_EQ(call("desktop_migration_verified").result, "null");
    EXPECT_TRUE(read_manifest_chunk(0, 1).ok());
}

// Shows the order of the three writes by blocking them in turn: "activated.json", then the phase
// in "pending.json", then "qualification.json". A repeated call completes whatever an earlier one
// left undone.
TEST_F(TargetCommandsTest, VerifiedStopsAtTheFirstFailedWriteAndCanBeRepeated) {
    ASSERT_TRUE(call("desktop_migration_imported").ok());
    restart_program();

    // "activated.json" cannot be written: nothing else is.
    const fs::path activated_temp = atomic_temp_path(m_root / "activated.json", next_atomic_write_counter());
    // The atomic write creates its temporary file exclusively, so a file already under that name
    // makes it fail. The name holds the next counter value, so no other atomic write may come
    // between taking it and the call.
    std::ofstream(activated_temp) << "";
    EXPECT_EQ(call("desktop_migration_verified").error_text(), "MIGRATION_STORAGE_UNAVAILABLE");
    EXPECT_FALSE(fs::exists(m_root / "activated.json"));
    EXPECT_EQ((*pending_file())["phase"], "imported");
    EXPECT_FALSE(fs::exists(m_root / "qualification.json"));
    fs::remove(activated_temp);

    // "qualification.json" cannot be written: the host is activated and the run verified.
    fs::create_directories(m_root / "qualification.json" / "occupied");
    // A folder with something in it stands where the file should go, so the write cannot put its
    // result in place.
    EXPECT_EQ(call("desktop_migration_verified").error_text(), "MIGRATION_WRITE_FAILED");
    EXPECT_TRUE(fs::exists(m_root / "activated.json"));
    EXPECT_EQ((*pending_file())["phase"], "verified");
    fs::remove_all(m_root / "qualification.json");

    EXPECT_EQ(call("desktop_migration_verified").result, "null");
    EXPECT_TRUE(fs::is_regular_file(m_root / "qualification.json"));
}

// A session without a token cannot be turned into a qualification. That has to be found before the
// first write, or the host would be activated for a run that can never be completed.
TEST_F(TargetCommandsTest, VerifiedRefusesAnIdentityThatCannotQualifyWithoutWriting) {
    ASSERT_TRUE(call("desktop_migration_imported").ok());
    Json run = *pending_file();
    run["localSession"]["session"]["token"] = nullptr;
    replace_pending(run);
    EXPECT_EQ(call("desktop_migration_verified").error_text(), "MIGRATION_IDENTITY_INVALID");
    EXPECT_FALSE(fs::exists(m_root / "activated.json"));
    EXPECT_EQ((*pending_file())["phase"], "imported");
}

TEST_F(TargetCommandsTest, FailedBootIdIsAnsweredAfterTheRunIsLoaded) {
    // Nothing in this test creates that file, so the new start has no source of random bytes for
    // its boot id. The context needs the id to answer canVerify, the import to store it and the
    // verification to compare it.
    m_random_source = m_home / "no-random";
    restart_program();
    for (const char* command :
         {"desktop_migration_target_context", "desktop_migration_imported", "desktop_migration_verified"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(call(command).error_text(), "MIGRATION_RANDOM_UNAVAILABLE");
    }
    // The reads do not depend on it.
    EXPECT_TRUE(read_chunk(0, 0, 1).ok());
    EXPECT_EQ((*pending_file())["phase"], "staged");
}

TEST_F(TargetCommandsTest, StoreProblemsAnswerTheStoresCodes) {
    Json damaged = *pending_file();
    damaged["runId"] = "not-a-run-id";
    replace_pending(damaged);
    // The calls must carry the same damaged id as the record. With the old one they would be
    // refused as belonging to another run, before the store looked at the id.
    m_run = "not-a-run-id";
    EXPECT_EQ(call("desktop_migration_read_manifest").error_text(), "MIGRATION_INVALID_RUN");
    EXPECT_EQ(read_manifest_chunk(0, 0).error_text(), "MIGRATION_INVALID_RUN");
    EXPECT_EQ(read_chunk(0, 0, 0).error_text(), "MIGRATION_INVALID_RUN");

    // Without a data folder the storage code comes before anything about the run, and the context
    // command, which carries no run id, gives it too.
    m_data_folder_available = false;
    restart_program();
    for (const char* command : kLockedCommands) {
        SCOPED_TRACE(command);
        EXPECT_EQ(call(command, args_for(command)).error_text(), "MIGRATION_STORAGE_UNAVAILABLE");
    }
}

// Once the run lock is poisoned, the commands that take it refuse, whatever phase the run is in.
// The restart must still go through, which ends the process holding that lock.
TEST_F(TargetCommandsTest, PoisonedRunLockLeavesOnlyTheRestart) {
    ASSERT_TRUE(call("desktop_migration_imported").ok());
    poison(state().run_lock);
    for (const char* command : kLockedCommands) {
        SCOPED_TRACE(command);
        EXPECT_EQ(call(command, args_for(command)).error_text(), "MIGRATION_STATE_UNAVAILABLE");
    }
    auto restart =
        m_harness->invoke(kTarget, std::nullopt, "desktop_migration_restart", Json{{"runId", m_run}}.dump());
    ASSERT_TRUE(m_harness->wait_for_exit().has_value());
    EXPECT_EQ(backend().restarts().size(), 1u);
    EXPECT_EQ(headless::wait_for(restart)->kind, headless::Answer::Kind::Unanswered);
}

}  // namespace
}  // namespace korvane::migration::testing
