/*
 * Checks how one migration run record is stored and found again: its JSON text in pending.json,
 * the cache in DesktopMigrationState that sits in front of the file, the lock around work on a
 * run, and the random run and boot ids. Most of the fixture tests put a record in place, by a save
 * or by writing the file by hand, and then load it through the same state. The cache therefore
 * carries over from one step to the next, and the order of steps within a test matters. The parser
 * tests work on literal text and need no folder. Failures are told apart by their error code text.
 */
#include "migration/run_state.h"

#include <stdexcept>

#include "store_fixture.h"

namespace korvane::migration {
namespace {

using testing::kOrigin;
using testing::StoreTest;

// Has the form that is_lowercase_id accepts, 32 lowercase hex digits. The first test repeats it
// inside its expected JSON text, so the two must change together.
constexpr const char* kRunId = "0123456789abcdef0123456789abcdef";

// Puts the owner into both user.id and session.userId. The order of the keys matters too, because
// the first test compares the saved session character for character.
Json session_of(const std::string& owner) {
    return Json{{"user", {{"id", owner}, {"name", "Ada"}}}, {"session", {{"userId", owner}}}};
}

// Leaves phase and imported_boot_id at their defaults, which the first test sees written as
// "exporting" and null.
Pending sample_run() {
    Pending run;
    run.run_id = kRunId;
    run.owner_id = "user-1";
    run.source_origin = kOrigin;
    run.local_session = session_of("user-1");
    return run;
}

// An exception that leaves with_lock while the lock is held poisons it for later users.
// EXPECT_THROW catches that exception, so the calling test goes on with the poisoned lock.
void poison(Guarded<std::optional<Pending>>& lock) {
    EXPECT_THROW(lock.with_lock([](std::optional<Pending>&) { throw std::runtime_error("holder failed"); }),
                 std::runtime_error);
}

class RunStateTest : public StoreTest {
protected:
    fs::path pending_file() const { return m_root / "pending.json"; }
    // GoogleTest builds a new fixture object for every test, so the cache starts empty and no test
    // sees another's run or poisoned lock.
    DesktopMigrationState m_state;
};

// Pins the exact text of the file: no white space, a fixed key order, and a missing boot id
// written as null instead of being left out.
TEST_F(RunStateTest, PendingFileIsCompactWithKeysInRecordOrder) {
    ASSERT_TRUE(save_pending_run(m_state, m_host, sample_run()).has_value());
    EXPECT_EQ(read_text(pending_file()),
              R"({"runId":"0123456789abcdef0123456789abcdef","ownerId":"user-1",)"
              R"("sourceOrigin":"https://app.korvane.example",)"
              R"("localSession":{"user":{"id":"user-1","name":"Ada"},"session":{"userId":"user-1"}},)"
              R"("phase":"exporting","importedBootId":null})");

    Pending imported = sample_run();
    imported.phase = RunPhase::Imported;
    imported.imported_boot_id = "fedcba9876543210fedcba9876543210";
    // Writes the file directly, past the state and its cache, and the text is then parsed back to
    // show that a record with a boot id survives the round trip.
    ASSERT_TRUE(write_pending_file(m_root, imported).has_value());
    std::string text = *read_text(pending_file());
    EXPECT_TRUE(text.ends_with(R"("phase":"imported","importedBootId":"fedcba9876543210fedcba9876543210"})"))
        << text;
    EXPECT_EQ(parse_pending(text).value(), imported);
}

// Of the known keys left out in these rows only importedBootId may be absent; an unknown key is
// skipped. A repeated key is refused even when both values agree, and a phase must match in case.
TEST(PendingRecord, ParsesKeysInAnyOrderAndRefusesMalformedRecords) {
    static const struct {
        const char* name;
        const char* text;
        bool valid;
    } cases[] = {
        {"other order, unknown key, no boot id",
         R"({"phase":"staged","extra":[1],"localSession":null,"sourceOrigin":"o","ownerId":"u","runId":"r"})",
         true},
        {"white space around",
         " \n{\"runId\":\"r\",\"ownerId\":\"u\",\"sourceOrigin\":\"o\",\"localSession\":{},"
         "\"phase\":\"verified\",\"importedBootId\":\"b\"}\t\n",
         true},
        {"missing phase", R"({"runId":"r","ownerId":"u","sourceOrigin":"o","localSession":{}})", false},
        {"missing localSession", R"({"runId":"r","ownerId":"u","sourceOrigin":"o","phase":"staged"})", false},
        {"key given twice",
         R"({"runId":"r","runId":"r","ownerId":"u","sourceOrigin":"o","localSession":{},"phase":"staged"})",
         false},
        {"run id not text",
         R"({"runId":5,"ownerId":"u","sourceOrigin":"o","localSession":{},"phase":"staged"})", false},
        {"boot id not text",
         R"({"runId":"r","ownerId":"u","sourceOrigin":"o","localSession":{},"phase":"staged","importedBootId":1})",
         false},
        {"unknown phase",
         R"({"runId":"r","ownerId":"u","sourceOrigin":"o","localSession":{},"phase":"done"})", false},
        {"phase in uppercase",
         R"({"runId":"r","ownerId":"u","sourceOrigin":"o","localSession":{},"phase":"STAGED"})", false},
        {"trailing text",
         R"({"runId":"r","ownerId":"u","sourceOrigin":"o","localSession":{},"phase":"staged"}x)", false},
        {"byte-order mark",
         "\xEF\xBB\xBF{\"runId\":\"r\",\"ownerId\":\"u\",\"sourceOrigin\":\"o\",\"localSession\":{},"
         "\"phase\":\"staged\"}",
         false},
        {"array", "[]", false},
        {"empty", "", false},
        {"truncated", R"({"runId":"r","ownerId":"u","sourceOr)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = parse_pending(c.text);
        if (c.valid) {
            // The streamed message is evaluated only when the expectation fails, so error() is not
            // called on a result that holds a value.
            EXPECT_TRUE(run.has_value()) << run.error();
        } else {
            // ASSERT ends the test here, before error() could be read from a successful result.
            ASSERT_FALSE(run.has_value());
            EXPECT_EQ(run.error(), "MIGRATION_STATE_INVALID");
        }
    }
    // Relies on the row without a boot id staying first in the table. An absent boot id becomes
    // nullopt, while an explicit null session is kept as a JSON null.
    auto without_boot = parse_pending(cases[0].text);
    EXPECT_EQ(without_boot->imported_boot_id, std::nullopt);
    EXPECT_EQ(without_boot->phase, RunPhase::Staged);
    EXPECT_EQ(without_boot->local_session, Json(nullptr));
}

TEST(PendingRecord, DeeplyNestedSessionIsRefusedNotACrash) {
    // The brackets are never closed, so the text is invalid in any case. What counts is that the
    // parser returns an error at this depth and does not run out of stack.
    std::string deep(100'000, '[');
    std::string text =
        R"({"runId":"r","ownerId":"u","sourceOrigin":"o","phase":"staged","localSession":)" + deep;
    auto run = parse_pending(text);
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error(), "MIGRATION_STATE_INVALID");

    // Together with the record's own object, 126 arrays make 127 levels, which is accepted. The
    // extra pair added below makes 128, which is refused, so the two checks fix the limit from
    // both sides.
    std::string nested = std::string(126, '[') + std::string(126, ']');
    EXPECT_TRUE(
        parse_pending(R"({"runId":"r","ownerId":"u","sourceOrigin":"o","phase":"staged","localSession":)" +
                      nested + "}")
            .has_value());
    nested = "[" + nested + "]";
    EXPECT_FALSE(
        parse_pending(R"({"runId":"r","ownerId":"u","sourceOrigin":"o","phase":"staged","localSession":)" +
                      nested + "}")
            .has_value());
}

TEST(PendingRecord, NulAfterTheRecordIsNotItsEnd) {
    const std::string record =
        R"({"runId":"r","ownerId":"u","sourceOrigin":"o","localSession":{},"phase":"staged"})";
    ASSERT_TRUE(parse_pending(record).has_value());
    // The explicit length 8 covers the NUL and the seven letters after it. Without it the string
    // would end at the NUL and the row would test the plain record.
    for (const std::string& text : {record + std::string("\0garbage", 8), record + std::string(1, '\0')}) {
        auto run = parse_pending(text);
        ASSERT_FALSE(run.has_value());
        EXPECT_EQ(run.error(), "MIGRATION_STATE_INVALID");
    }
}

TEST_F(RunStateTest, WithoutReadablePendingFileTheRunIsNotStaged) {
    auto run = load_run_for_command(m_state, m_host, kRunId);
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error(), "MIGRATION_NOT_STAGED");

    // A directory under the file's name exists but cannot be read as a file, and it must answer
    // the same code as no file at all.
    fs::create_directories(pending_file());
    EXPECT_EQ(load_pending_run(m_state, m_host).error(), "MIGRATION_NOT_STAGED");
}

TEST_F(RunStateTest, RunIsReadOnceAndThenServedFromTheCache) {
    write_text(pending_file(), pending_to_json(sample_run()).dump());
    ASSERT_EQ(load_run_for_command(m_state, m_host, kRunId).value(), sample_run());

    // Once cached, the file is never read again.
    fs::remove(pending_file());
    EXPECT_EQ(load_pending_run(m_state, m_host).value(), sample_run());

    Pending staged = sample_run();
    staged.phase = RunPhase::Staged;
    ASSERT_TRUE(save_pending_run(m_state, m_host, staged).has_value());
    // The save replaced the cached run as well as the file, so ruining the file afterwards does
    // not show in the next load.
    write_text(pending_file(), "not json");
    EXPECT_EQ(load_pending_run(m_state, m_host).value(), staged);
}

TEST_F(RunStateTest, InvalidFileLeavesTheCacheEmptySoTheNextCommandReadsAgain) {
    write_text(pending_file(), R"({"runId":"x"})");
    auto invalid = load_pending_run(m_state, m_host);
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error(), "MIGRATION_STATE_INVALID");

    // If the failed parse had been remembered, this load would still answer the error although the
    // file is now good.
    write_text(pending_file(), pending_to_json(sample_run()).dump());
    EXPECT_EQ(load_pending_run(m_state, m_host).value(), sample_run());
}

TEST_F(RunStateTest, RunOfAnotherOriginOrIdIsAnotherGeneration) {
    ASSERT_TRUE(save_pending_run(m_state, m_host, sample_run()).has_value());
    // Origin and run id are compared exactly: a change of case or one trailing slash already makes
    // it another run.
    static const struct {
        const char* name;
        std::string origin;
        std::string run_id;
    } cases[] = {
        {"uppercase run id", kOrigin, "0123456789ABCDEF0123456789ABCDEF"},
        {"other run", kOrigin, "ffffffffffffffffffffffffffffffff"},
        {"origin with trailing slash", std::string(kOrigin) + "/", kRunId},
        {"other origin", "https://staging.korvane.example", kRunId},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_origin = c.origin;
        auto run = load_run_for_command(m_state, m_host, c.run_id);
        ASSERT_FALSE(run.has_value());
        EXPECT_EQ(run.error(), "MIGRATION_GENERATION_CHANGED");
    }
    // The cached run stays: back on the original origin it is found again.
    m_origin = kOrigin;
    EXPECT_TRUE(load_run_for_command(m_state, m_host, kRunId).has_value());
}

TEST_F(RunStateTest, MissingDataFolderIsStorageUnavailable) {
    // The load must tell a missing data folder from a missing file, which would be
    // MIGRATION_NOT_STAGED.
    m_data_dir_available = false;
    auto run = load_pending_run(m_state, m_host);
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error(), "MIGRATION_STORAGE_UNAVAILABLE");
    auto saved = save_pending_run(m_state, m_host, sample_run());
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), "MIGRATION_STORAGE_UNAVAILABLE");
}

TEST_F(RunStateTest, FailedSaveLeavesFileAndCacheAsTheyWere) {
    ASSERT_TRUE(save_pending_run(m_state, m_host, sample_run()).has_value());
    std::string before = *read_text(pending_file());

    Pending staged = sample_run();
    staged.phase = RunPhase::Staged;
    block_next_atomic_write(pending_file());
    auto saved = save_pending_run(m_state, m_host, staged);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), "MIGRATION_STORAGE_UNAVAILABLE");
    EXPECT_EQ(read_text(pending_file()), before);
    // Still the old phase, so a save may change the cache only after its file write has succeeded.
    EXPECT_EQ(load_pending_run(m_state, m_host).value().phase, RunPhase::Exporting);
}

TEST_F(RunStateTest, PoisonedCacheLockMakesTheStateUnavailable) {
    poison(m_state.pending);
    auto run = load_pending_run(m_state, m_host);
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error(), "MIGRATION_STATE_UNAVAILABLE");

    // The save writes the file before it meets the poisoned cache.
    auto saved = save_pending_run(m_state, m_host, sample_run());
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), "MIGRATION_STATE_UNAVAILABLE");
    EXPECT_TRUE(fs::exists(pending_file()));
    EXPECT_EQ(clear_cached_run(m_state).error(), "MIGRATION_STATE_UNAVAILABLE");
}

TEST_F(RunStateTest, PoisonedRunLockRefusesEveryLaterHolder) {
    EXPECT_THROW(with_run_lock(m_state, []() -> Result<void> { throw std::runtime_error("holder failed"); }),
                 std::runtime_error);
    // Shows that the second callable is never entered, and not merely that its result is dropped.
    bool ran = false;
    auto outcome = with_run_lock(m_state, [&]() -> Result<int> {
        ran = true;
        return 1;
    });
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "MIGRATION_STATE_UNAVAILABLE");
    EXPECT_FALSE(ran);
}

bool is_lowercase_id(const std::string& id) {
    return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(RandomIds, RunIdsAreThirtyTwoLowercaseHexDigits) {
    auto first = random_hex_id();
    auto second = random_hex_id();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(is_lowercase_id(*first)) << *first;
    // Two draws of 16 random bytes are equal so rarely that a match means the ids are not random.
    EXPECT_NE(*first, *second);
}

TEST_F(StoreTest, RandomIdWithoutEnoughRandomBytesIsUnavailable) {
    // An id takes 16 bytes, two hex digits for each, so 15 bytes are one too few and must not be
    // padded.
    write_text(m_data_dir / "short", std::string(15, 'x'));
    for (const fs::path& source : {m_data_dir / "missing", m_data_dir / "short"}) {
        SCOPED_TRACE(source.string());
        auto id = random_hex_id_from(source);
        ASSERT_FALSE(id.has_value());
        EXPECT_EQ(id.error(), "MIGRATION_RANDOM_UNAVAILABLE");
    }
    // The length 4 keeps the leading NUL byte in the string. Those four bytes give 0001abff with
    // their leading zeros, and the twelve 0x10 bytes give "10" twelve times.
    write_text(m_data_dir / "fixed", std::string("\x00\x01\xab\xff", 4) + std::string(12, '\x10'));
    EXPECT_EQ(random_hex_id_from(m_data_dir / "fixed").value(), "0001abff101010101010101010101010");
}

TEST(RandomIds, BootIdIsDrawnOncePerProcess) {
    DesktopMigrationState state;
    const Result<std::string>& id = boot_id(state);
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(is_lowercase_id(*id));
    // The same address means that the stored result is handed out again, not a second draw that is
    // copied.
    EXPECT_EQ(&boot_id(state), &id);
    EXPECT_EQ(*boot_id(state), *id);
    // The next start of the program builds its state anew and draws another.
    DesktopMigrationState restarted;
    EXPECT_NE(*boot_id(restarted), *id);
}

TEST_F(RunStateTest, FailedBootIdDrawIsKept) {
    // Uses a state of its own, because the random source is given when the state is constructed.
    DesktopMigrationState state(m_data_dir / "missing");
    EXPECT_EQ(boot_id(state).error(), "MIGRATION_RANDOM_UNAVAILABLE");
    // Even once the source appears, the process keeps the failure.
    write_text(m_data_dir / "missing", std::string(16, '\x01'));
    EXPECT_EQ(boot_id(state).error(), "MIGRATION_RANDOM_UNAVAILABLE");
}

}  // namespace
}  // namespace korvane::migration
