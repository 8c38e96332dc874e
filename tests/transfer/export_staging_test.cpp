// Staging a local export: the file-name check, begin's limits, ids and folders, chunks in order,
// the identity of an export, cancel and the cancel-all sweep.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "export_fixture.h"
#include "framework/clock.h"
#include "session/login_state.h"
#include "support/answers_in_flight.h"
#include "transfer/local_export_state.h"

namespace korvane::transfer::testing {
namespace {

// A name is accepted or refused, never repaired, so the accepted rows keep their outer spaces and
// characters such as "*". The limit is 240 bytes. The row with embedded NULs is only 161 bytes
// long, so its length cannot be why it is refused.
TEST(SanitizeFileName, RefusesOnlyWhatCannotNameAFileSafely) {
    // Names are std::string rather than char pointers because one row holds NUL bytes in the
    // middle, which a pointer would cut off after the 80 letters.
    static const struct {
        std::string name;
        bool accepted;
    } cases[] = {
        {std::string(240, 'a'), true},
        {std::string(241, 'a'), false},
        {std::string(80, 'a') + std::string(80, '\0') + "b", false},
        {"", false},
        {"   ", false},
        {"\xe3\x80\x80\xc2\xa0", false},  // ideographic space, no-break space: white space only
        {".", false},
        {"..", false},
        {"...", true},
        {"a\tb", false},
        {"a\xc2\x85"
         "b",
         false},  // U+0085
        {"a\x7f", false},
        {"a/b", false},
        {"a:b", false},
        {"a\\b", false},
        {"  report.pdf  ", true},
        {"what*?.txt", true},
        {"报告.pdf", true},
        {".profile", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result<std::string> result = sanitize_file_name(c.name);
        if (c.accepted) {
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(*result, c.name);  // unchanged, spaces included
        } else {
            EXPECT_EQ(result.error(), "DESKTOP_LOCAL_FILE_NAME_DENIED");
        }
    }
}

// The inherited SetUp has already started the application with default options. A test that needs
// other options or a clock calls start again, which drops the first harness but keeps the same
// private home folder.
class ExportStagingTest : public ExportTest {};

TEST_F(ExportStagingTest, BeginAnswersAFreshIdAndMakesItsStagingFolder) {
    std::set<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        headless::Answer answer = begin("report.pdf", 10);
        ASSERT_TRUE(answer.ok()) << answer.error_text();
        const Json value = answer.value();
        // The id must be the answer's only member, so a member added to the answer fails here.
        ASSERT_EQ(value.size(), 1u);
        const std::string id = value.at("id").get<std::string>();
        EXPECT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
        // The payload file exists as soon as begin answers, before a chunk is written.
        EXPECT_TRUE(fs::is_regular_file(exports_root() / id / "payload.part"));
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 3u);
}

TEST_F(ExportStagingTest, BeginChecksInOrder) {
    // The window is really opened, so the first row's refusal comes from its label and not from a
    // window that does not exist.
    test::open_test_window(app(), "developer-settings", local_page());
    // Each of the first three rows is also wrong for the later checks, so the error shows which
    // check ran first: caller, then generation, then name, then size. The second row, for example,
    // also has a bad name and a size of 1 TiB.
    static const struct {
        const char* what;
        std::string name;
        std::uint64_t size;
        const char* label;
        std::int64_t generation_offset;
        const char* error;
    } cases[] = {
        {"not a window of ours", "/", 1ull << 40, "developer-settings", 0, "DESKTOP_CALLER_DENIED"},
        {"an old generation", "/", 1ull << 40, "main", -1, "DESKTOP_GENERATION_CHANGED"},
        {"name before size", "/", 1ull << 40, "main", 0, "DESKTOP_LOCAL_FILE_NAME_DENIED"},
        {"one byte over 1 GiB", "big.bin", 1'073'741'825, "main", 0, "DESKTOP_LOCAL_FILE_TOO_LARGE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(begin(c.name, c.size, true, c.label, m_generation + c.generation_offset).error_text(),
                  c.error);
    }
    // Exactly 1 GiB and zero are both allowed. The size is only declared here, so no such amount
    // of data is written.
    EXPECT_TRUE(begin("big.bin", 1'073'741'824).ok());
    EXPECT_TRUE(begin("empty.bin", 0).ok());
    // The refused begins above took no place among the live exports.
    EXPECT_EQ(live_count(), 2u);

    // The fixture still sends its last generation, yet the answer is about the missing
    // qualification and not about a changed generation.
    session::reset_http_state(app());
    EXPECT_EQ(begin("a.txt", 1).error_text(), "DESKTOP_NOT_QUALIFIED");
}

TEST_F(ExportStagingTest, FifthExportIsBusyUntilOneIsFiveMinutesOld) {
    auto clock = std::make_shared<fw::ManualClock>();
    start({}, clock);
    const std::string first = begin_ok("1.txt", 1);
    // The gap makes the first export older than the other three, so that just one of them reaches
    // the age limit below.
    clock->advance(10s);
    for (int i = 2; i <= 4; ++i)
        begin_ok(std::to_string(i) + ".txt", 1);
    EXPECT_EQ(begin("5.txt", 1).error_text(), "DESKTOP_LOCAL_FILE_BUSY");

    clock->advance(289s);  // the first is 299 s old
    EXPECT_EQ(begin("5.txt", 1).error_text(), "DESKTOP_LOCAL_FILE_BUSY");
    // The first export is now exactly 300 s old and gives up its place, while the other three are
    // 290 s old and stay. The new one brings the count back to four.
    clock->advance(1s);
    EXPECT_TRUE(begin("5.txt", 1).ok());
    EXPECT_FALSE(fs::exists(exports_root() / first));
    EXPECT_EQ(write(first, 0, {1}).error_text(), "DESKTOP_LOCAL_FILE_MISSING");
    EXPECT_EQ(live_count(), 4u);
}

TEST_F(ExportStagingTest, BeginFailuresLeaveNothingBehind) {
    // No random bytes: nothing is made.
    LocalExportOptions unreadable;
    unreadable.random_source = home() / "no-such-random-source";
    start(std::move(unreadable));
    EXPECT_EQ(begin("a.txt", 1).error_text(), "DESKTOP_LOCAL_FILE_RANDOM_FAILED");
    // The random bytes are needed before the exports folder is made, so even the root must be
    // absent.
    EXPECT_FALSE(fs::exists(exports_root()));

    // The staging folder's place is taken by a file.
    start();
    // Only the parent is created, so that a plain file can take the root's own name.
    fs::create_directories(exports_root().parent_path());
    std::ofstream(exports_root()) << "x";
    EXPECT_EQ(begin("a.txt", 1).error_text(), "DESKTOP_LOCAL_FILE_STORAGE_FAILED");
    // The file has to go, or the next part would fail on the folder and never reach the creation
    // of the payload.
    fs::remove(exports_root());

    // The payload file cannot be created: its folder goes again.
    static const FileOps refuse_create = [] {
        // All other operations stay the system's own, so the folder is really made and really
        // removed again.
        FileOps ops = system_file_ops();
        ops.open = [](const char*, int, mode_t) -> int {
            errno = ENOSPC;
            return -1;
        };
        return ops;
    }();
    LocalExportOptions refusing;
    // The options hold only a pointer, and the application outlives the test body. The table is
    // therefore static.
    refusing.file_ops = &refuse_create;
    start(std::move(refusing));
    EXPECT_EQ(begin("a.txt", 1).error_text(), "DESKTOP_LOCAL_FILE_WRITE_FAILED");
    EXPECT_TRUE(folder_names(exports_root()).empty());
    EXPECT_EQ(live_count(), 0u);
}

TEST_F(ExportStagingTest, ChunksArriveInOrderWithinTheDeclaredSize) {
    const std::string id = begin_ok("a.bin", 262'144 + 10);
    ASSERT_TRUE(write(id, 0, pattern_bytes(262'144)).ok());
    ASSERT_TRUE(write(id, 262'144, pattern_bytes(4)).ok());
    EXPECT_EQ(fs::file_size(exports_root() / id / "payload.part"), 262'148u);

    // At this point 262,148 bytes are written and 6 remain. Offset 262,149 with one byte would
    // still fit the size, so it is refused for the gap alone; 7 bytes at 262,148 would end at
    // 262,155, one past the declared 262,154.
    static const struct {
        const char* what;
        std::uint64_t offset;
        std::size_t length;
    } refused[] = {
        {"empty chunk", 262'148, 0},  {"262,145 bytes", 262'148, 262'145},    {"offset behind", 262'147, 1},
        {"offset ahead", 262'149, 1}, {"past the declared size", 262'148, 7},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        // A refusal ends the export, so each row needs a new one. It also frees the place, which
        // lets five rounds run beside the first export under the limit of four.
        const std::string fresh = begin_ok("b.bin", 262'154);
        ASSERT_TRUE(write(fresh, 0, pattern_bytes(262'144)).ok());
        ASSERT_TRUE(write(fresh, 262'144, pattern_bytes(4)).ok());
        EXPECT_EQ(write(fresh, c.offset, pattern_bytes(c.length)).error_text(),
                  "DESKTOP_LOCAL_FILE_CHUNK_INVALID");
        // The export is gone: the page begins again.
        EXPECT_EQ(write(fresh, 262'148, pattern_bytes(1)).error_text(), "DESKTOP_LOCAL_FILE_MISSING");
        EXPECT_FALSE(fs::exists(exports_root() / fresh));
    }
    // The refusals left the other export alone, and these 6 bytes fill it to exactly its declared
    // size.
    EXPECT_TRUE(write(id, 262'148, pattern_bytes(6)).ok());
}

// The page keeps several chunks in flight. They are written in the order sent, and when one is refused
// the export is gone, so every chunk sent after it is refused too and nothing of the export is left.
TEST_F(ExportStagingTest, AChunkRefusedAmongChunksInFlightStopsEveryChunkSentAfterIt) {
    constexpr std::size_t kChunks = 5;
    constexpr std::uint64_t kSize = kChunks * 262'144;
    static const struct {
        const char* what;
        std::size_t failing;
        std::size_t length;  // of the failing chunk
    } cases[] = {
        {"the first chunk empty", 0, 0}, {"a chunk empty", 2, 0}, {"the last chunk too long", 4, 262'145}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = begin_ok("a.bin", kSize);
        std::vector<std::future<headless::Answer>> answers;
        for (std::size_t i = 0; i < kChunks; ++i) {
            // The call returns a future without waiting, so later chunks are sent before the
            // earlier ones are known to be accepted.
            answers.push_back(invoke("desktop_local_attachment_write",
                                     Json{{"generation", m_generation},
                                          {"id", id},
                                          {"offset", i * 262'144},
                                          {"bytes", pattern_bytes(i == c.failing ? c.length : 262'144)}}));
        }
        test::expect_stopped_at(answers, c.failing, "DESKTOP_LOCAL_FILE_CHUNK_INVALID",
                                "DESKTOP_LOCAL_FILE_MISSING");
        EXPECT_FALSE(fs::exists(exports_root() / id));
        EXPECT_EQ(live_count(), 0u);
    }
}

TEST_F(ExportStagingTest, OnlyTheExportsOwnWindowGenerationAndOwnerMayWriteOrCancel) {
    const std::string id = begin_ok("a.bin", 3);
    EXPECT_EQ(write(id, 0, {1}, "quick-add").error_text(), "DESKTOP_LOCAL_FILE_IDENTITY_CHANGED");
    EXPECT_EQ(cancel(id, "tray").error_text(), "DESKTOP_LOCAL_FILE_IDENTITY_CHANGED");
    EXPECT_EQ(write("no-such-id", 0, {1}).error_text(), "DESKTOP_LOCAL_FILE_MISSING");
    // Unlike an invalid chunk, a call from the wrong window leaves the export alive and its next
    // offset still 0.
    EXPECT_TRUE(write(id, 0, {1}).ok());

    // The bridge bound to another owner: even the right window's current generation is refused.
    const std::uint64_t first_generation = m_generation;
    requalify("u2");
    EXPECT_EQ(write(id, 1, {2}).error_text(), "DESKTOP_LOCAL_FILE_IDENTITY_CHANGED");
    EXPECT_EQ(cancel(id).error_text(), "DESKTOP_LOCAL_FILE_IDENTITY_CHANGED");
    // The generation is compared before the export's identity, hence the different error.
    EXPECT_EQ(write(id, 1, {2}, "main", first_generation).error_text(), "DESKTOP_GENERATION_CHANGED");
    // Bound to the first owner again, under a newer generation: still not the export's.
    requalify(kOwner);
    EXPECT_EQ(write(id, 1, {2}).error_text(), "DESKTOP_LOCAL_FILE_IDENTITY_CHANGED");
    // Binding the bridge again does not itself end an export; it stays, out of reach of these
    // calls, with its folder.
    EXPECT_EQ(live_count(), 1u);
    EXPECT_TRUE(fs::exists(exports_root() / id));
}

TEST_F(ExportStagingTest, CancelDisposesOfTheExportAndAnswersNullForUnknownIds) {
    const std::string id = begin_ok("a.bin", 3);
    EXPECT_TRUE(cancel(id).ok());
    EXPECT_FALSE(fs::exists(exports_root() / id));
    EXPECT_TRUE(cancel(id).ok());
    EXPECT_TRUE(cancel("never-begun").ok());
    // The id was never begun, so without the earlier generation check this would succeed like the
    // line above.
    EXPECT_EQ(cancel("x", "main", m_generation + 1).error_text(), "DESKTOP_GENERATION_CHANGED");
}

TEST_F(ExportStagingTest, PoisonedStateAnswersStateFailedAndTheSweepSkipsIt) {
    const std::string id = begin_ok("a.bin", 3);
    test::poison(state().data());
    EXPECT_EQ(begin("b.bin", 1).error_text(), "DESKTOP_LOCAL_FILE_STATE_FAILED");
    EXPECT_EQ(write(id, 0, {1}).error_text(), "DESKTOP_LOCAL_FILE_STATE_FAILED");
    EXPECT_EQ(cancel(id).error_text(), "DESKTOP_LOCAL_FILE_STATE_FAILED");
    EXPECT_EQ(finish(id).error_text(), "DESKTOP_LOCAL_FILE_STATE_FAILED");
    // The sweep must return normally although the state cannot be used, and it leaves the folder
    // on disk.
    cancel_all_local_exports(app());
    EXPECT_TRUE(fs::exists(exports_root() / id));
}

TEST_F(ExportStagingTest, IdentityChangeEndsEveryExport) {
    const std::string a = begin_ok("a.bin", 3);
    // This one is begun with download off, so the sweep is shown to end both kinds.
    const std::string b = begin_ok("b.bin", 3, false);
    ASSERT_TRUE(write(a, 0, {1}).ok());
    session::cancel_identity_bound_work(app());
    EXPECT_EQ(live_count(), 0u);
    EXPECT_FALSE(fs::exists(exports_root() / a));
    EXPECT_FALSE(fs::exists(exports_root() / b));
    // A current generation is needed to get as far as the lookup. The answer is then "missing" and
    // not "identity changed", because the record itself is gone.
    requalify(kOwner);
    EXPECT_EQ(write(a, 1, {2}).error_text(), "DESKTOP_LOCAL_FILE_MISSING");
}

}  // namespace
}  // namespace korvane::transfer::testing
