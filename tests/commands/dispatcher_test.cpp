// The dispatcher on the headless backend: pages call commands by name through the page driver.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/diagnostics.h"
#include "commands/command_table.h"
#include "framework/headless/headless_app.h"
#include "support/unreadable_bytes.h"

namespace korvane::commands {
namespace {

using headless::Answer;
using headless::HeadlessApp;
using namespace param;

// Commands are registered in a table, the table is moved into a Dispatcher, and the dispatcher's
// handler is installed in a headless app with one window, "main". Each fixture test then calls
// commands by name and checks the answer, and often the shared Probe, where bodies record that
// they ran and on which thread. Registered is handed to the app as managed state, while
// NeverRegistered is left out to provoke refusals. One task command blocks on a gate that the
// test, or else TearDown, opens. The final test exercises CommandTable with no app.
struct Registered {
    std::string text = "kept";
};
// Two commands ask for this state and no test ever manages it, so their bodies must stay
// unreached.
struct NeverRegistered {};

enum class InputKind { Text, Password, Search };
// The position of a name is the value of its enumerator: "search" at index 2 becomes
// InputKind::Search, which the focus command reports as "kind 2". Keep both lists in the same
// order.
constexpr std::array<std::string_view, 3> choice_names(InputKind) {
    return {"text", "password", "search"};
}

struct Settled {
    bool ready = false;
    bool on_main = false;
};

// Records what the bodies saw; shared by the handlers and the test.
struct Probe {
    // The counters are atomic because a task body writes them off the main thread while the test
    // reads them.
    std::atomic<int> body_runs{0};
    std::atomic<bool> ran_on_main{false};
    // This must stay declared before task_gate, whose initializer calls get_future on it; members
    // are initialized in declaration order.
    std::promise<void> task_may_finish;
    // A shared future can be waited on repeatedly, and once the promise is set every later wait
    // returns at once.
    std::shared_future<void> task_gate = task_may_finish.get_future().share();
};

// GoogleTest builds a new fixture for each test, so the app, the probe and its run count start
// afresh.
class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        probe = std::make_shared<Probe>();
        // The lambdas capture this local copy, not the fixture, so the probe lives as long as any
        // handler that may still touch it.
        auto p = probe;
        CommandTable table;
        table.add("desktop_local_identity_flushed", Runs::Sync,
                  handler<App, Window, U64<"epoch">>(
                      answers("{ label: string; epoch: number }"),
                      [p](fw::App app, fw::WindowHandle window, std::uint64_t epoch) {
                          ++p->body_runs;
                          p->ran_on_main = app.is_main_thread();
                          return Json{{"label", window.label()}, {"epoch", epoch}};
                      }));
        table.add("desktop_migration_append", Runs::Sync,
                  handler<App, Window, Text<"runId">, U32<"fileId">, U64<"offset">, ByteArray<"bytes">,
                          Text<"sha256">>([p](fw::App, fw::WindowHandle, std::string, std::uint32_t,
                                              std::uint64_t, Bytes bytes, std::string) -> Result<void> {
                      ++p->body_runs;
                      // An empty chunk passes the argument checks and is turned down by the body
                      // itself, which gives the tests an error that carries no argument frame.
                      if (bytes.empty()) return Err("MIGRATION_CHUNK_INVALID");
                      return {};
                  }));
        table.add("desktop_record_input_focus", Runs::Sync,
                  handler<App, Window, Choice<"inputKind", InputKind>>(
                      [p](fw::App, fw::WindowHandle, InputKind kind) -> Result<void> {
                          ++p->body_runs;
                          // Returning the enumerator's number as an error makes the decoded value
                          // visible to the page side.
                          return Err("kind " + std::to_string(static_cast<int>(kind)));
                      }));
        table.add("get_quick_add_shortcut", Runs::Sync, handler<State<Registered>>([](Registered& state) {
                      return std::optional<std::string>(state.text);
                  }));
        // The counter here exists to show that the body was not entered.
        table.add("get_tray_shortcut", Runs::Sync, handler<State<NeverRegistered>>([p](NeverRegistered&) {
                      ++p->body_runs;
                      return std::optional<std::string>();
                  }));
        // State stands before attemptId in the list, so a call that is wrong in both must be
        // refused for the state.
        table.add("desktop_login_lock", Runs::Sync,
                  handler<App, State<NeverRegistered>, U64<"attemptId">>(
                      [p](fw::App, NeverRegistered&, std::uint64_t) { ++p->body_runs; }));
        table.add("get_quick_add_session", Runs::Sync, handler<App>([p](fw::App) {
                      ++p->body_runs;
                      return std::optional<std::uint64_t>(5);
                  }));
        table.add("desktop_open_login", Runs::Sync, handler<App, Window>([](fw::App, fw::WindowHandle) {}));
        // NoAnswer makes a successful body leave the call open, while an argument refusal is still
        // answered.
        table.add(
            "desktop_migration_restart", Runs::Sync,
            handler<App, Text<"runId">>([](fw::App, std::string) -> Result<NoAnswer> { return NoAnswer{}; }));
        // The exception leaves the body on the synchronous path; desktop_login_confirm below does
        // the same from a task.
        table.add("desktop_migration_retry", Runs::Sync,
                  handler<App>([](fw::App) -> Result<void> { throw std::runtime_error("disk on fire"); }));
        table.add("desktop_attachment_upload_write", Runs::Task,
                  handler<App, Window, U64<"generation">, Text<"uploadId">, U64<"offset">, ByteArray<"bytes">,
                          Task>([p](fw::App app, fw::WindowHandle, std::uint64_t, std::string, std::uint64_t,
                                    Bytes bytes, fw::TaskContext&) -> Result<std::uint64_t> {
                      ++p->body_runs;
                      p->ran_on_main = app.is_main_thread();
                      // The body stays here until the gate opens, so a test that gets this far
                      // must call open_gate before waiting for the answer.
                      p->task_gate.wait();
                      // Three bytes in give the answer "3", which also proves that the body ran to
                      // its end.
                      return bytes.size();
                  }));
        table.add("desktop_login_confirm", Runs::Task,
                  handler<App>([](fw::App) -> Result<bool> { throw std::logic_error("broken task"); }));
        table.add("desktop_sync_subscribe", Runs::Task,
                  handler<App, U64<"generation">, Channel<"channel">>(
                      [](fw::App, std::uint64_t generation, fw::Channel channel) -> Result<void> {
                          // The message goes out before the command returns, so it is already
                          // recorded when the test sees the successful answer.
                          TRY(channel.send(Json{{"kind", "open"}, {"generation", generation}}));
                          return {};
                      }));
        // The table is moved away and must be complete by now; the dispatcher must exist before
        // the builder below asks it for its handler.
        dispatcher = std::make_unique<Dispatcher>(std::move(table));

        fw::Builder builder;
        // This is what makes State<Registered> available; its default text "kept" is the answer of
        // get_quick_add_shortcut.
        builder.manage(Registered{})
            .invoke_handler(dispatcher->invoke_handler())
            .setup([](fw::App& app) -> Result<void> {
                auto url = TRY(Url::parse("https://app.korvane.example/today"));
                TRY(fw::WindowBuilder(app, "main", fw::WebviewUrl::external(url)).build());
                return {};
            });
        auto started = HeadlessApp::start(std::move(builder));
        // A fatal failure here skips the test body but not TearDown, which is why TearDown has to
        // cope with a null harness.
        ASSERT_TRUE(started.has_value()) << started.error();
        harness = std::move(started).value();
    }

    void TearDown() override {
        // Lets a task that a failed test left waiting finish before the runtime shuts down.
        if (!gate_opened) probe->task_may_finish.set_value();
        // The gate is opened before this stop. In the other order, a task still waiting on it
        // could hold up the shutdown.
        if (harness) harness->stop();
    }

    // Sends JSON text from the "main" window and returns the settled answer. It would wait on a
    // gated task command, so such a call goes through invoke unless the gate is already open.
    Answer call(const std::string& command, const std::string& args = "{}") {
        return harness->call("main", std::nullopt, command, args);
    }

    // Call this at most once per test, since a second set_value on the promise throws
    // std::future_error. The flag tells TearDown that the promise is already used.
    void open_gate() {
        gate_opened = true;
        probe->task_may_finish.set_value();
    }

    std::shared_ptr<Probe> probe;
    std::unique_ptr<Dispatcher> dispatcher;
    // Declared after the dispatcher, so it is destroyed first and the app goes away before the
    // dispatcher it calls into.
    std::unique_ptr<HeadlessApp> harness;
    bool gate_opened = false;
};

// The unknown member "extra" is ignored. The expected text has label before epoch, the order in
// which the body wrote them, and no spaces.
TEST_F(DispatcherTest, SyncCommandRunsOnTheIpcThreadAndAnswersCompactJson) {
    const Answer answer = call("desktop_local_identity_flushed", R"({"epoch": 7, "extra": [1, 2]})");
    ASSERT_TRUE(answer.ok()) << answer.error.dump();
    EXPECT_EQ(answer.result, R"({"label":"main","epoch":7})");
    EXPECT_TRUE(probe->ran_on_main);
    // A body without a result answers "null", and a filled optional answers its bare value, "5" or
    // a quoted string.
    EXPECT_EQ(call("desktop_open_login").result, "null");
    EXPECT_EQ(call("get_quick_add_session").result, "5");
    EXPECT_EQ(call("get_quick_add_shortcut").result, R"("kept")");
}

// The near misses differ by case, a trailing space, a changed last letter or a dropped one, and
// the empty name is tried too. The refusal must repeat the name exactly as sent.
TEST_F(DispatcherTest, NamesAreMatchedExactly) {
    static const char* const kNames[] = {
        "Desktop_open_login", "desktop_open_login ", "desktop_open_logix", "desktop_open_logi", "",
        "DESKTOP_OPEN_LOGIN"};
    // The quotes in the trace make the trailing space and the empty name visible.
    for (const char* name : kNames) {
        SCOPED_TRACE(std::string("name '") + name + "'");
        const Answer answer = call(name);
        EXPECT_EQ(answer.kind, Answer::Kind::Rejected);
        EXPECT_EQ(answer.error_text(), std::string("Command ") + name + " not found");
    }
    // The correct spelling still works, so the refusals above came from the names alone.
    EXPECT_TRUE(call("desktop_open_login").ok());
}

// Parameters are read in declaration order and reading stops at the first failure. With runId 5
// and fileId -1 both wrong, only runId is named. In the second case 4294967296 is one more than a
// u32 holds, and the bad offset after it goes unmentioned. An empty array as the whole payload
// counts as having no keys.
TEST_F(DispatcherTest, OnlyTheFirstFailingParameterIsReportedAndTheBodyNeverRuns) {
    static const struct {
        const char* args;
        const char* error;
    } kCases[] = {
        {R"({"runId":5,"fileId":-1})",
         "invalid args `runId` for command `desktop_migration_append`: invalid type: integer `5`, expected a "
         "string"},
        {R"({"runId":"r","fileId":4294967296,"offset":-1})",
         "invalid args `fileId` for command `desktop_migration_append`: invalid value: integer `4294967296`, "
         "expected u32"},
        {R"({"runId":"r","fileId":1,"offset":0,"bytes":[300],"sha256":null})",
         "invalid args `bytes` for command `desktop_migration_append`: invalid value: integer `300`, "
         "expected u8"},
        {R"({"runId":"r","fileId":1,"offset":0,"bytes":[1]})",
         "invalid args `sha256` for command `desktop_migration_append`: command desktop_migration_append "
         "missing "
         "required key sha256"},
        {R"([])",
         "invalid args `runId` for command `desktop_migration_append`: command desktop_migration_append "
         "missing "
         "required key runId"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.args);
        const Answer answer = call("desktop_migration_append", c.args);
        EXPECT_EQ(answer.kind, Answer::Kind::Rejected);
        EXPECT_EQ(answer.error_text(), c.error);
    }
    // Five refused calls must not have entered the body once; the valid call that follows brings
    // the count to exactly one.
    EXPECT_EQ(probe->body_runs, 0);

    // A body's own error reaches the page unchanged.
    const Answer refused =
        call("desktop_migration_append", R"({"runId":"r","fileId":1,"offset":0,"bytes":[],"sha256":"x"})");
    EXPECT_EQ(refused.error_text(), "MIGRATION_CHUNK_INVALID");
    EXPECT_EQ(probe->body_runs, 1);
}

// The match is case-sensitive, and the refusal lists the accepted names in the order choice_names
// gives them.
TEST_F(DispatcherTest, ChoiceArgumentsNameTheirValues) {
    EXPECT_EQ(call("desktop_record_input_focus", R"({"inputKind":"search"})").error_text(), "kind 2");
    EXPECT_EQ(call("desktop_record_input_focus", R"({"inputKind":"Search"})").error_text(),
              "invalid args `inputKind` for command `desktop_record_input_focus`: unknown variant `Search`, "
              "expected "
              "one of `text`, `password`, `search`");
}

// In the second call "x" is no valid u64 either, so the state message shows which of the two was
// looked at first.
TEST_F(DispatcherTest, UnregisteredStateIsRefusedBeforeTheBody) {
    EXPECT_EQ(call("get_tray_shortcut").error_text(),
              "state not managed for field `state` on command `get_tray_shortcut`. You must call `.manage()` "
              "before "
              "using this command");
    // An injected context is obtained before the JSON arguments that follow it.
    EXPECT_EQ(call("desktop_login_lock", R"({"attemptId":"x"})").error_text(),
              "state not managed for field `state` on command `desktop_login_lock`. You must call "
              "`.manage()` before "
              "using this command");
    EXPECT_EQ(probe->body_runs, 0);
}

// A bytes payload has no keys. That does not matter to a command that reads none, but the first
// keyed argument turns it into a refusal.
TEST_F(DispatcherTest, BytesPayloadReachesCommandsWithoutJsonArguments) {
    // This goes to the backend directly because call can send only JSON text.
    auto no_args = harness->backend().invoke("main", std::nullopt, "get_quick_add_session",
                                             fw::InvokePayload::bytes({1, 2, 3}));
    auto with_args = harness->backend().invoke("main", std::nullopt, "desktop_local_identity_flushed",
                                               fw::InvokePayload::bytes({1, 2, 3}));
    auto first = headless::wait_for(no_args);
    auto second = headless::wait_for(with_args);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->result, "5");
    EXPECT_EQ(second->error_text(),
              "invalid args `epoch` for command `desktop_local_identity_flushed`: command "
              "desktop_local_identity_flushed "
              "expected a value for key epoch but the IPC call used a bytes payload");
}

// The answer must wait for the body, but the thread that accepted the call must not.
TEST_F(DispatcherTest, TaskCommandReturnsBeforeItsBodyAndAnswersFromItsTask) {
    auto pending = harness->invoke("main", std::nullopt, "desktop_attachment_upload_write",
                                   R"({"generation":1,"uploadId":"u","offset":0,"bytes":[1,2,3]})");
    // A synchronous call made after the task command is answered while the task still waits: the
    // dispatcher did not hold the IPC thread for it.
    EXPECT_TRUE(call("get_quick_add_session").ok());
    // A zero wait only polls. The body cannot get past the closed gate, so a timeout is certain
    // here and does not depend on speed.
    EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    open_gate();
    auto answer = headless::wait_for(pending);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->result, "3");
    // False is also the initial value; it means something only because the answer "3" shows that
    // the body had run and stored it.
    EXPECT_FALSE(probe->ran_on_main);
}

// The gate is opened first so that a body entered by mistake would finish and fail the count below
// instead of hanging the call.
TEST_F(DispatcherTest, TaskCommandRefusesArgumentsFromItsTaskWithTheSameText) {
    open_gate();
    const Answer answer = call("desktop_attachment_upload_write", R"({"generation":-1,"uploadId":"u"})");
    EXPECT_EQ(answer.error_text(),
              "invalid args `generation` for command `desktop_attachment_upload_write`: invalid value: "
              "integer `-1`, "
              "expected u64");
    EXPECT_EQ(probe->body_runs, 0);
}

// The page gets a fixed code while the exception's own text goes to the diagnostics only. Each
// call waits for its answer, which keeps the two captured lines in a known order.
TEST_F(DispatcherTest, StrayExceptionIsAnsweredAndTheProcessGoesOn) {
    ScopedDiagCapture diagnostics;
    EXPECT_EQ(call("desktop_migration_retry").error_text(), "DESKTOP_COMMAND_FAILED");
    EXPECT_EQ(call("desktop_login_confirm").error_text(), "DESKTOP_COMMAND_FAILED");
    EXPECT_EQ(diagnostics.lines(),
              (std::vector<std::string>{"[commands] desktop_migration_retry failed: disk on fire",
                                        "[commands] desktop_login_confirm failed: broken task"}));
    // One more successful call shows that neither exception stopped the dispatcher.
    EXPECT_TRUE(call("get_quick_add_session").ok());
}

TEST_F(DispatcherTest, RestartingCommandLeavesTheCallUnanswered) {
    // The page driver settles a call whose responder was dropped without an answer as Unanswered.
    EXPECT_EQ(call("desktop_migration_restart", R"({"runId":"r"})").kind, Answer::Kind::Unanswered);
    // With runId missing the body is not reached, so the call is settled with a refusal and not
    // left open.
    EXPECT_EQ(
        call("desktop_migration_restart", R"({})").error_text(),
        "invalid args `runId` for command `desktop_migration_restart`: command desktop_migration_restart "
        "missing required key runId");
}

// The number in the "__CHANNEL__" object is the id the message is delivered under; a plain string
// "9" is no substitute and is refused.
TEST_F(DispatcherTest, ChannelArgumentCarriesMessagesToThePage) {
    EXPECT_TRUE(call("desktop_sync_subscribe", R"({"generation":4,"channel":{"__CHANNEL__":9}})").ok());
    const auto messages = harness->backend().channel_messages();
    // The count is asserted so that the indexing below cannot run past an empty list.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].id, 9u);
    EXPECT_EQ(messages[0].message, (Json{{"kind", "open"}, {"generation", 4}}));
    const std::string refused =
        call("desktop_sync_subscribe", R"({"generation":4,"channel":"9"})").error_text();
    // Searching backwards from position 0 is a prefix test: the frame is fixed, and the detail
    // after it is left open.
    EXPECT_EQ(refused.rfind("invalid args `channel` for command `desktop_sync_subscribe`: ", 0), 0u)
        << refused;
}

// A call's arguments `{"bytes": <marker>}` with `bytes` beside the text, as the GTK backend hands them
// on: the markers checked as far as the buffers' sizes decide, and what those leave open to count.
fw::InvokePayload bytes_beside(const std::string& command, std::span<const std::uint8_t> bytes) {
    // The same token has to appear in the marker, the message and the side buffer, as it ties the
    // marker to the bytes.
    const std::string token = "1234567890-123-45";
    const std::string payload = R"({"bytes":{"__BYTES__":0,"token":")" + token + "\"}}";
    const std::string message =
        R"({"cmd":")" + command + R"(","kind":"json","payload":)" + payload + R"(,"token":")" + token + "\"}";
    // The span owns nothing, so the caller must keep the buffer alive until the call is answered.
    auto side = std::make_shared<const fw::SideBytes>(fw::SideBytes{nullptr, {bytes}, token});
    // This has to come before side is moved into the payload. It takes the whole message, since
    // the size limit applies to that and not just to the arguments.
    auto to_count = fw::size_bytes_markers(message, *side);
    auto text = std::make_shared<const std::string>(payload);
    // The shared pointer travels with the view, which keeps the viewed text alive after this
    // function returns.
    fw::InvokePayload invoke = fw::InvokePayload::json_text(fw::SharedText{text, *text}, std::move(side));
    // The count is attached only when sizes alone did not settle the matter.
    if (to_count) invoke.count_later(*to_count);
    return invoke;
}

// Bytes beside the text whose sizes leave the message's bound open (41 MiB: 82 MiB as numbers of one
// digit, 164 MiB of three) are counted only for a command that exists, before its first argument is
// read, a task command's in its task: past the bound it is refused with "IPC message is too large",
// whatever its arguments; within it, its arguments are read as ever. A call to a command that does
// not exist is answered without a byte of them read (these cannot be read at all: a read ends the
// process that runs the test).
TEST_F(DispatcherTest, BytesBesideTheTextAreCountedOnlyForACommandThatExists) {
    // No body should run here, but if one did, an open gate would let it end and the count below
    // would report it.
    open_gate();
    // Written as a JSON number, a 255 takes four characters with its comma and a 0 takes two, so
    // equal buffers become 164 MiB and 82 MiB of text, one on each side of the limit.
    const std::size_t size = std::size_t{41} << 20;
    const std::vector<std::uint8_t> high(size, 255);
    const std::vector<std::uint8_t> zeros(size, 0);
    // The payload holds only "bytes", so once the size is accepted the first required argument is
    // the one found missing.
    const std::string missing_run =
        "invalid args `runId` for command `desktop_migration_append`: command desktop_migration_append "
        "missing required key runId";
    const std::string missing_generation =
        "invalid args `generation` for command `desktop_attachment_upload_write`: command "
        "desktop_attachment_upload_write missing required key generation";
    const struct {
        const char* command;
        // A reference avoids copying 41 MiB per case; the vectors above outlive the loop.
        const std::vector<std::uint8_t>& bytes;
        std::string error;
    } cases[] = {
        {"desktop_migration_append", high, "IPC message is too large"},
        {"desktop_migration_append", zeros, missing_run},
        {"desktop_attachment_upload_write", high, "IPC message is too large"},
        {"desktop_attachment_upload_write", zeros, missing_generation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + (c.bytes[0] == 0 ? ", zeros" : ", 255s"));
        auto pending =
            harness->backend().invoke("main", std::nullopt, c.command, bytes_beside(c.command, c.bytes));
        const auto answer = headless::wait_for(pending);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->error_text(), c.error);
    }
    EXPECT_EQ(probe->body_runs, 0);

    // This style runs the test binary again for the child instead of only forking, which matters
    // because the app's threads are already running. The child repeats the test from SetUp up to
    // the statement below.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const test::UnreadableBytes unreadable(size);
    // Without the mapping the check below would prove nothing, so the test stops here.
    ASSERT_TRUE(unreadable.mapped());
    // The child exits with 0 only when the refusal text is right. Reading even one byte would end
    // it abnormally, which ExitedWithCode(0) does not accept.
    EXPECT_EXIT(
        {
            auto pending = harness->backend().invoke("main", std::nullopt, "no_such_command",
                                                     bytes_beside("no_such_command", unreadable.bytes()));
            const auto answer = headless::wait_for(pending);
            std::exit(answer && answer->error_text() == "Command no_such_command not found" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A misspelt name or a wrong way of running is caught by the assembled table's test against the
// program's expected set (tests/app/command_table_test.cpp); the table itself refuses what can never
// be served.
TEST(CommandTable, RefusesWhatCanNeverBeServed) {
    CommandTable table;
    // This first entry is what makes the two duplicate cases below duplicates.
    table.add("get_quick_add_session", Runs::Sync, handler<>([] {}));
    static const struct {
        const char* name;
        Runs runs;
        bool needs_task;
    } kRefused[] = {
        {"get_quick_add_session", Runs::Sync, false},  // added twice
        {"get_quick_add_session", Runs::Task, false},  // added twice, another way of running
        {"", Runs::Sync, false},                       // no name
        {"get_quick_add_shortcut", Runs::Sync, true},  // a task context on a sync command
    };
    for (const auto& c : kRefused) {
        SCOPED_TRACE(c.name);
        // Each case needs a handler of its own, because add takes it by move.
        Handler h = c.needs_task ? handler<Task>([](fw::TaskContext&) {}) : handler<>([] {});
        EXPECT_THROW(table.add(c.name, c.runs, std::move(h)), std::logic_error);
    }
    // The same kind of handler is accepted under Runs::Task, so the last refusal was about the
    // pairing with Sync. The size of 2, this entry plus the first, shows that the four refused
    // ones left nothing behind.
    table.add("desktop_login_confirm", Runs::Task, handler<Task>([](fw::TaskContext&) {}));
    EXPECT_EQ(table.size(), 2u);
    EXPECT_NE(table.find("desktop_login_confirm"), nullptr);
    // Lookup is exact as well: one extra character or an empty name finds nothing and gives a null
    // pointer.
    EXPECT_EQ(table.find("desktop_login_confirm_"), nullptr);
    EXPECT_EQ(table.find(""), nullptr);
}

}  // namespace
}  // namespace korvane::commands
