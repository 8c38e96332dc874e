// The app-intents queue as the main window's page drives it: the caller check, the identity rules of
// ready and pull, resolve, validate, unready and the expiry on a manual clock. Requests are added the
// way a producer would, through the queue's own entry; each test's application serves a queue of its
// own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"
#include "commands/command_table.h"
#include "desktop/service_environment.h"
#include "framework/clock.h"
#include "framework/headless/headless_app.h"
#include "integrations/app_intents_commands.h"
#include "integrations/app_intents_queue.h"
#include "support/test_values.h"

namespace korvane::integrations {
namespace {

using namespace std::chrono_literals;
using headless::Answer;
using test::url_of;

const std::string kService = desktop::production_service_origin();
const Url kServicePage = url_of(kService + "/today");

// The tests that loop over these names send one argument object to all of them, holding ownerId,
// sessionId, requestId and result. Each command takes what it needs from it and tolerates the
// rest. The order counts where calls succeed: ready hands the request out before resolve completes
// it.
constexpr const char* kCommands[] = {"desktop_intents_ready", "desktop_intents_pull",
                                     "desktop_intents_resolve", "desktop_intents_validate",
                                     "desktop_intents_unready"};

// No owner leaves the key out instead of writing null; tests that need an explicit null write the
// JSON by hand. An empty string is still written, because the queue treats it as an owner.
Json identity_args(const std::optional<std::string>& owner, const std::string& session) {
    Json args = Json::object();
    if (owner) args["ownerId"] = *owner;
    args["sessionId"] = session;
    return args;
}

// The owner is a plain string here, not an optional one: validate refuses arguments without
// ownerId, while ready and pull accept that as "no owner".
Json request_args(const std::string& id, const std::string& owner, const std::string& session) {
    Json args = identity_args(owner, session);
    args["requestId"] = id;
    return args;
}

// The status is not checked here, so the caller decides whether resolve will accept it. The data
// part is fixed, which lets a test compare the stored result with a second call of this function.
Json status_result(const std::string& status) {
    Json result = Json::object();
    result["status"] = status;
    result["data"] = {{"ownerId", "u1"}};
    return result;
}

// The ids of the requests in a ready or pull answer, sorted (the answer's order carries no meaning).
std::vector<std::string> ids_of(const Answer& answer) {
    std::vector<std::string> ids;
    // A rejection becomes a one-element list, so a comparison with the expected ids fails and
    // prints the error text. Returning an empty list instead would let a rejected call pass where
    // no requests are expected.
    if (!answer.ok()) return {"rejected: " + answer.error_text()};
    for (const Json& request : answer.value())
        ids.push_back(request.at("requestId").get<std::string>());
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Requests enter directly through m_queue, while the page's calls travel as JSON text through the
// headless application and the dispatcher to commands bound to that same queue. Tests can
// therefore compare what a page was answered with what the queue really holds.
class AppIntentsTest : public ::testing::Test {
protected:
    // The table has to be filled before the dispatcher takes it over, and the handler installed
    // before the application starts. Two windows are opened on the same page, so a test can vary
    // the window label while the address stays acceptable.
    void SetUp() override {
        commands::CommandTable table;
        register_app_intent_commands(table, m_queue);
        commands::Dispatcher dispatcher(std::move(table));
        fw::Builder builder;
        builder.invoke_handler(dispatcher.invoke_handler());
        headless::HeadlessOptions options;
        options.clock = m_clock;
        auto harness = headless::HeadlessApp::start(std::move(builder), std::move(options));
        // A fatal failure in SetUp keeps the test body from running, so no test reaches the null
        // m_harness that a failed start would leave.
        ASSERT_TRUE(harness.has_value()) << harness.error();
        m_harness = std::move(*harness);
        test::open_test_window(m_harness->app(), "main", kServicePage);
        test::open_test_window(m_harness->app(), "quick-add", kServicePage);
    }
    // The application goes first, while the queue and the clock that its commands use still exist.
    void TearDown() override { m_harness.reset(); }

    // The time of the request comes from the manual clock, so its age is exactly what the test
    // advances afterwards. ASSERT_TRUE only leaves this helper, not the calling test, which goes
    // on after a refused add with the failure recorded.
    void add(const std::string& id, const std::string& action = "open_today", Json payload = Json::object()) {
        Result<void> added = m_queue.add(Request{id, action, std::move(payload)}, m_clock->now());
        ASSERT_TRUE(added.has_value()) << added.error();
    }

    // The defaults describe a caller that passes the check, so a test names only what it wants to
    // be different. Passing nullopt as the page supplies no address with the call; the
    // unreadable-page test uses that to let the injected ReadUrl failure come through.
    Answer call(const std::string& command, const Json& args, const std::string& label = "main",
                std::optional<Url> page = kServicePage) {
        return m_harness->call(label, std::move(page), command, args.dump());
    }
    Answer ready(const std::optional<std::string>& owner, const std::string& session) {
        return call("desktop_intents_ready", identity_args(owner, session));
    }
    Answer pull(const std::optional<std::string>& owner, const std::string& session) {
        return call("desktop_intents_pull", identity_args(owner, session));
    }
    Answer resolve(const std::string& id, const std::string& owner, const std::string& session, Json result) {
        Json args = request_args(id, owner, session);
        args["result"] = std::move(result);
        return call("desktop_intents_resolve", args);
    }
    Answer validate(const std::string& id, const std::string& owner, const std::string& session) {
        return call("desktop_intents_validate", request_args(id, owner, session));
    }
    Answer unready(const std::string& session) {
        Json args = Json::object();
        args["sessionId"] = session;
        return call("desktop_intents_unready", args);
    }

    // Returns a copy, so a later command does not change what a test already holds. Both an
    // unavailable queue and an unknown id throw, which GoogleTest reports as a failure of the
    // running test; use find directly to check that a request is gone.
    AppIntentEntry entry(const std::string& id) {
        auto found = m_queue.find(id);
        if (!found || !*found) throw std::runtime_error("no entry " + id);
        return **found;
    }
    // The string "open" stands for a request without a result. It cannot be confused with a stored
    // one, because resolve refuses a bare string and the queue's own results are objects.
    Json result_of(const std::string& id) { return entry(id).result.value_or(Json("open")); }
    // Reads the serving identity under the queue's lock and copies it out. The outer value is
    // dereferenced without a check, so this is for tests whose queue is not poisoned; the inner
    // optional is empty when no page is serving.
    std::optional<PageIdentity> ready_identity() {
        return *m_queue.data().with_lock([](AppIntentQueueData& data) { return data.ready_identity; });
    }

    // Declared before the harness: the application's commands use it until the harness is gone.
    AppIntentQueue m_queue;
    // Time stands still until a test advances it. The application is given this same clock, so
    // commands and added requests agree on the current time.
    std::shared_ptr<fw::ManualClock> m_clock = std::make_shared<fw::ManualClock>();
    std::unique_ptr<headless::HeadlessApp> m_harness;
};

// Code and message are pasted into the JSON text without escaping, so neither may contain a
// quotation mark or a backslash.
Json failure(const char* code, const char* message) {
    return Json::parse(std::string(R"({"status":"error","error":{"code":")") + code + R"(","message":")" +
                       message + "\"}}");
}

TEST_F(AppIntentsTest, OnlyTheServicePageInTheMainWindowPassesTheCallerCheck) {
    static const struct {
        const char* label;
        std::string page;
        const char* expected;  // nullptr: accepted
    } cases[] = {
        {"main", kService + "/today", nullptr},
        {"main", kService + ":443/other?q#f", nullptr},
        // A blob address of the service's page has the service's origin.
        {"main", "blob:" + kService + "/8c1e", nullptr},
        {"quick-add", kService + "/today", "App Intents require the main window"},
        {"main", "korvane://localhost/today", "Inactive Korvane environment"},
        {"main", "http://" + kService.substr(8) + "/today", kInactiveEnvironment},
        {"main", kService + ":8443/today", kInactiveEnvironment},
        {"main", "https://other.example/today", kInactiveEnvironment},
        {"main", "about:blank", kInactiveEnvironment},
        {"main", "data:text/html,hi", kInactiveEnvironment},
    };
    add("r1");
    for (const auto& c : cases) {
        for (const char* command : kCommands) {
            SCOPED_TRACE(std::string(command) + " from " + c.label + " at " + c.page);
            // One object carries the arguments of all five commands, so a refusal in this loop
            // comes from the caller check and not from a missing key.
            Json args = request_args("r1", "u1", "s1");
            args["result"] = status_result("success");
            Answer answer = call(command, args, c.label, url_of(c.page));
            if (c.expected) {
                EXPECT_EQ(answer.error_text(), c.expected);
            } else {
                // Accepted callers do not all get a success: ready hands r1 out, resolve completes
                // it, and validate then finds it no longer valid. The test therefore only rules
                // out the two errors of the caller check.
                EXPECT_NE(answer.error_text(), kIntentsRequireMainWindow);
                EXPECT_NE(answer.error_text(), kInactiveEnvironment);
            }
        }
        // Reset for the next page: the accepted calls may have handed the request out and resolved it.
        ASSERT_TRUE(m_queue.data().with_lock([](AppIntentQueueData& data) { data = AppIntentQueueData{}; }));
        // The same id can be queued again only because the data was just replaced; the queue
        // refuses an id it still holds.
        add("r1");
    }
}

TEST_F(AppIntentsTest, AnUnreadablePageAnswersItsOwnErrorAndARefusedCallerChangesNothing) {
    add("r1");
    // The failure is tied to the main window, so it replaces the answer of every command called
    // from there until it is cleared.
    m_harness->backend().fail(headless::Op::ReadUrl, "page address unreadable", "main");
    for (const char* command : kCommands) {
        SCOPED_TRACE(command);
        Json args = request_args("r1", "u1", "s1");
        args["result"] = status_result("success");
        EXPECT_EQ(call(command, args, "main", std::nullopt).error_text(), "page address unreadable");
    }
    m_harness->backend().clear_failures();
    EXPECT_EQ(ready("u1", "s1").error_text(), "");
    // Had this call reached the queue, session s2 would have taken over from s1 and failed r1. The
    // unchanged identity and the still valid r1 below show that it did not.
    EXPECT_EQ(call("desktop_intents_ready", identity_args("u1", "s2"), "quick-add").error_text(),
              kIntentsRequireMainWindow);
    EXPECT_EQ(ready_identity(), (PageIdentity{"u1", "s1"}));
    EXPECT_EQ(validate("r1", "u1", "s1").error_text(), "");
}

TEST_F(AppIntentsTest, ArgumentsAreReadBeforeTheBodyAndAnEmptySessionIsRefused) {
    add("r1");
    // ownerId is missing here too, but only sessionId is reported, because ready takes an absent
    // owner as "not signed in".
    EXPECT_EQ(call("desktop_intents_ready", Json::object()).error_text(),
              "invalid args `sessionId` for command `desktop_intents_ready`: command desktop_intents_ready "
              "missing required key sessionId");
    EXPECT_EQ(call("desktop_intents_pull", Json::parse(R"({"ownerId":7,"sessionId":"s"})")).error_text(),
              "invalid args `ownerId` for command `desktop_intents_pull`: invalid type: integer `7`, "
              "expected a string");
    // r1 was not handed out, so the body would have answered an identity mismatch. The argument
    // error shows that the arguments are read first.
    EXPECT_EQ(call("desktop_intents_resolve", request_args("r1", "u1", "s1")).error_text(),
              "invalid args `result` for command `desktop_intents_resolve`: command desktop_intents_resolve "
              "missing required key result");
    EXPECT_EQ(
        call("desktop_intents_validate", Json::parse(R"({"requestId":"r1","sessionId":"s"})")).error_text(),
        "invalid args `ownerId` for command `desktop_intents_validate`: command desktop_intents_validate "
        "missing required key ownerId");

    // An empty session id is refused before the queue is touched: nothing is handed out or failed.
    EXPECT_EQ(ready("u1", "").error_text(), "Missing session");
    // A pull without an owner normally fails open requests with LOGIN_REQUIRED. That r1 is still
    // open afterwards shows that the session check comes before that rule.
    EXPECT_EQ(pull(std::nullopt, "").error_text(), kMissingSession);
    EXPECT_EQ(ready_identity(), std::nullopt);
    EXPECT_EQ(result_of("r1"), Json("open"));
    EXPECT_FALSE(entry("r1").delivered_to);
}

TEST_F(AppIntentsTest, APageWithoutOwnerFailsEveryOpenRequestWithLoginRequired) {
    add("r1");
    add("r2", "create_thing", Json::parse(R"({"kind":"task","title":"x"})"));
    // A missing ownerId and a null one both mean no owner.
    Answer answer = ready(std::nullopt, "s1");
    ASSERT_TRUE(answer.ok()) << answer.error_text();
    EXPECT_EQ(answer.value(), Json::array());
    EXPECT_EQ(ready_identity(), (PageIdentity{std::nullopt, "s1"}));
    for (const char* id : {"r1", "r2"}) {
        EXPECT_EQ(result_of(id), failure("LOGIN_REQUIRED", "Sign in to Korvane before running this action."));
        // Completing a request drops its payload, so the title and the like do not stay in the
        // queue along with the result.
        EXPECT_TRUE(entry(id).request.payload.is_null());
        EXPECT_FALSE(entry(id).delivered_to);
    }
    add("r3");
    EXPECT_EQ(call("desktop_intents_pull", Json::parse(R"({"ownerId":null,"sessionId":"s1"})")).value(),
              Json::array());
    EXPECT_EQ(result_of("r3")["error"]["code"], "LOGIN_REQUIRED");
    // Never handed out: the hand-out identity is tested before completion.
    EXPECT_EQ(resolve("r1", "u1", "s1", status_result("success")).error_text(), "Account/session mismatch");
    EXPECT_EQ(validate("r1", "u1", "s1").error_text(),
              "Request expired, canceled or account/session changed");
}

TEST_F(AppIntentsTest, HandsOutOpenRequestsWithTheIdentityInFixedKeyOrder) {
    add("r1", "open_thing", Json::parse(R"({"thingId":"0123","expectedOwnerId":"u1"})"));
    Answer answer = ready("u1", "s1");
    ASSERT_TRUE(answer.ok()) << answer.error_text();
    // The raw answer text is compared, not parsed JSON, because the order of the keys is part of
    // what is checked.
    EXPECT_EQ(
        answer.result,
        R"([{"requestId":"r1","action":"open_thing","payload":{"thingId":"0123","expectedOwnerId":"u1"},)"
        R"("ownerId":"u1","sessionId":"s1"}])");
    EXPECT_EQ(entry("r1").delivered_to, (HandOutIdentity{"u1", "s1"}));

    // An empty owner id is an owner all the same.
    add("r2");
    // The new identity also fails r1, which u1 had been handed, so only r2 comes out. If an empty
    // owner counted as none, r2 would have failed with LOGIN_REQUIRED instead.
    EXPECT_EQ(ids_of(ready("", "s2")), (std::vector<std::string>{"r2"}));
    EXPECT_EQ(entry("r2").delivered_to, (HandOutIdentity{"", "s2"}));
}

TEST_F(AppIntentsTest, PayloadExpectationsDecideWhoMayServeARequest) {
    static const struct {
        const char* payload;
        const char* code;  // nullptr: handed out
        const char* message;
    } cases[] = {
        {R"({})", nullptr, nullptr},
        {R"([1,2])", nullptr, nullptr},
        {R"("text")", nullptr, nullptr},
        {R"({"expectedOwnerId":"u1","expectedSessionId":"s1"})", nullptr, nullptr},
        // Only strings take part.
        {R"({"expectedOwnerId":7,"expectedSessionId":null})", nullptr, nullptr},
        {R"({"expectedOwnerId":"u2"})", "ACCOUNT_MISMATCH",
         "This entity belongs to another Korvane account."},
        {R"({"expectedOwnerId":""})", "ACCOUNT_MISMATCH", "This entity belongs to another Korvane account."},
        {R"({"expectedSessionId":"s0"})", "SESSION_CHANGED",
         "The Korvane session changed while preparing this action."},
        // The owner is checked before the session.
        {R"({"expectedOwnerId":"u2","expectedSessionId":"s0"})", "ACCOUNT_MISMATCH",
         "This entity belongs to another Korvane account."},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        // All cases share one queue, so each needs an id of its own: r0, r1 and so on.
        const std::string id = "r" + std::to_string(n++);
        add(id, "open_today", Json::parse(c.payload));
        // No ready comes before this: pull alone is enough to make the caller the serving
        // identity.
        std::vector<std::string> handed = ids_of(pull("u1", "s1"));
        if (c.code) {
            EXPECT_EQ(handed, std::vector<std::string>{});
            EXPECT_EQ(result_of(id), failure(c.code, c.message));
            EXPECT_TRUE(entry(id).request.payload.is_null());
        } else {
            EXPECT_EQ(handed, std::vector<std::string>{id});
            EXPECT_EQ(entry(id).request.payload, Json::parse(c.payload));
        }
        // This also cleans up for the next case, since an open request handed out to u1 would come
        // again with the next pull. A request that failed its expectations was not handed out, so
        // it answers the mismatch instead of "already completed".
        EXPECT_EQ(resolve(id, "u1", "s1", status_result("success")).error_text(),
                  c.code ? kAccountSessionMismatch : "");
    }
}

TEST_F(AppIntentsTest, TheSameIdentityAgainFailsNothingAndANewOneTakesOver) {
    add("r1");
    add("r2");
    EXPECT_EQ(ids_of(ready("u1", "s1")), (std::vector<std::string>{"r1", "r2"}));
    // The same identity: the open requests come again.
    EXPECT_EQ(ids_of(pull("u1", "s1")), (std::vector<std::string>{"r1", "r2"}));
    // r1 is completed before the session changes, so the takeover below can show that a finished
    // result is kept while the open r2 is failed.
    ASSERT_TRUE(resolve("r1", "u1", "s1", status_result("success")).ok());

    // A new session: what it handed out is failed, what was never handed out goes to the new one.
    add("r3");
    EXPECT_EQ(ids_of(ready("u1", "s2")), (std::vector<std::string>{"r3"}));
    const Json changed =
        failure("SESSION_CHANGED", "The Korvane account or window changed. No new write was authorized.");
    EXPECT_EQ(result_of("r1"), status_result("success"));
    EXPECT_EQ(result_of("r2"), changed);
    EXPECT_EQ(validate("r2", "u1", "s1").error_text(), kRequestNoLongerValid);
    EXPECT_EQ(resolve("r2", "u1", "s1", status_result("success")).error_text(),
              "Request already completed or expired");

    // The same session without its owner is another identity too.
    EXPECT_EQ(ids_of(pull(std::nullopt, "s2")), std::vector<std::string>{});
    // r3 was handed to u1 in s2, so it fails as changed and not with LOGIN_REQUIRED: the change of
    // identity is handled before the rule for pages without an owner.
    EXPECT_EQ(result_of("r3"), changed);
    EXPECT_EQ(ready_identity(), (PageIdentity{std::nullopt, "s2"}));
}

// The action name must match exactly. The variants with a trailing space and a capital letter are
// handed to the page like other requests, while c1 is completed during the ready call and left out
// of its answer.
TEST_F(AppIntentsTest, CaptureSessionIsAnsweredByTheQueueWithThePullingIdentity) {
    add("c1", "capture_session");
    add("c2", "capture_session ");
    add("c3", "Capture_session");
    EXPECT_EQ(ids_of(ready("u1", "s1")), (std::vector<std::string>{"c2", "c3"}));
    EXPECT_EQ(result_of("c1"),
              Json::parse(R"({"status":"success","data":{"ownerId":"u1","sessionId":"s1"}})"));
    EXPECT_TRUE(entry("c1").request.payload.is_null());
    EXPECT_EQ(validate("c1", "u1", "s1").error_text(), kRequestNoLongerValid);
    // "Already completed" instead of a mismatch shows that c1 counts as handed to the pulling
    // identity, although the page did not receive it.
    EXPECT_EQ(resolve("c1", "u1", "s1", status_result("success")).error_text(), kRequestAlreadyCompleted);
}

TEST_F(AppIntentsTest, ResolveAcceptsOneResultWithAValidStatusFromTheHandOutIdentity) {
    add("r1", "create_thing", Json::parse(R"({"title":"t"})"));
    ASSERT_EQ(ids_of(ready("u1", "s1")), std::vector<std::string>{"r1"});

    static const char* const refused[] = {
        R"({"status":"done"})",
        R"({"status":"Success"})",
        R"({"status":1})",
        R"({"data":{}})",
        R"(["success"])",
        R"("success")",
        R"(null)",
    };
    // A refused result must not use up the request, so all seven are tried on the same r1, and
    // validate then confirms that it is still open.
    for (const char* result : refused) {
        SCOPED_TRACE(result);
        EXPECT_EQ(resolve("r1", "u1", "s1", Json::parse(result)).error_text(), "Invalid result status");
    }
    EXPECT_EQ(validate("r1", "u1", "s1").error_text(), "") << "the request stays open";

    EXPECT_EQ(resolve("r0", "u1", "s1", status_result("success")).error_text(), "Unknown or expired request");
    EXPECT_EQ(validate("r0", "u1", "s1").error_text(), kUnknownOrExpiredRequest);
    EXPECT_EQ(resolve("r1", "u2", "s1", status_result("success")).error_text(), kAccountSessionMismatch);
    EXPECT_EQ(resolve("r1", "u1", "s2", status_result("success")).error_text(), kAccountSessionMismatch);
    EXPECT_EQ(validate("r1", "u2", "s1").error_text(), kRequestNoLongerValid);
    EXPECT_EQ(validate("r1", "u1", "s2").error_text(), kRequestNoLongerValid);

    // The result is stored as sent, including the extra key that has no meaning to the queue; only
    // the status is tested.
    Json partial = Json::parse(R"({"status":"partial","data":{"photosFailed":1},"extra":[1]})");
    ASSERT_EQ(resolve("r1", "u1", "s1", partial).error_text(), "");
    EXPECT_EQ(result_of("r1"), partial);
    EXPECT_TRUE(entry("r1").request.payload.is_null());
    EXPECT_EQ(resolve("r1", "u1", "s1", status_result("error")).error_text(), kRequestAlreadyCompleted);
    EXPECT_EQ(validate("r1", "u1", "s1").error_text(), kRequestNoLongerValid);
    EXPECT_EQ(ids_of(pull("u1", "s1")), std::vector<std::string>{});
}

// Both limits count from the time of adding and include the exact second. "handed" is valid at 89
// s and failed at 90 s, and it is gone at 600 s, not 600 s after its failure. Requests that a page
// received fail with TIMEOUT, those no page received with BRIDGE_UNAVAILABLE.
TEST_F(AppIntentsTest, RequestsFailAfterNinetySecondsAndAreForgottenAfterSixHundred) {
    const Json not_confirmed_timeout =
        failure("TIMEOUT", "Korvane did not confirm completion. Check the app before running again.");
    const Json not_confirmed_unavailable = failure(
        "BRIDGE_UNAVAILABLE", "Korvane did not confirm completion. Check the app before running again.");
    add("handed");  // t = 0
    ASSERT_EQ(ids_of(ready("u1", "s1")), std::vector<std::string>{"handed"});
    m_clock->advance(1s);
    add("waiting");  // t = 1, never handed out
    m_clock->advance(88s);
    EXPECT_EQ(validate("handed", "u1", "s1").error_text(), "");
    m_clock->advance(1s);  // t = 90
    EXPECT_EQ(validate("handed", "u1", "s1").error_text(), kRequestNoLongerValid);
    EXPECT_EQ(resolve("handed", "u1", "s1", status_result("success")).error_text(), kRequestAlreadyCompleted);
    EXPECT_EQ(result_of("handed"), not_confirmed_timeout);
    EXPECT_TRUE(entry("handed").request.payload.is_null());
    // Added at t = 1, this one is 89 s old at t = 90, so the sweep that failed "handed" passes it
    // over.
    EXPECT_EQ(result_of("waiting"), Json("open"));
    add("late");           // t = 90
    m_clock->advance(1s);  // t = 91
    EXPECT_EQ(ids_of(pull("u1", "s1")), std::vector<std::string>{"late"});
    EXPECT_EQ(result_of("waiting"), not_confirmed_unavailable);
    EXPECT_EQ(resolve("waiting", "u1", "s1", status_result("success")).error_text(), kAccountSessionMismatch);

    m_clock->advance(509s);  // t = 600
    EXPECT_EQ(resolve("handed", "u1", "s1", status_result("success")).error_text(), kUnknownOrExpiredRequest);
    EXPECT_EQ(m_queue.find("handed").value(), std::nullopt);
    // At t = 600 this request is 599 s old: still known, though long failed. One second later the
    // same call no longer finds it.
    EXPECT_EQ(validate("waiting", "u1", "s1").error_text(), kRequestNoLongerValid);
    m_clock->advance(1s);  // t = 601
    EXPECT_EQ(validate("waiting", "u1", "s1").error_text(), kUnknownOrExpiredRequest);
    // Handed out at t = 91 and not resolved, "late" passed its limit at t = 180. The validate call
    // for another id just above was enough to fail it, since the sweep covers the whole queue.
    EXPECT_EQ(result_of("late"), not_confirmed_timeout);
    m_clock->advance(89s);  // t = 690
    EXPECT_EQ(ids_of(pull("u1", "s1")), std::vector<std::string>{});
    EXPECT_EQ(m_queue.find("late").value(), std::nullopt);
}

TEST_F(AppIntentsTest, UnreadyOfTheServingSessionFailsItsRequestsAndClearsTheIdentity) {
    add("r1");
    ASSERT_EQ(ids_of(ready("u1", "s1")), std::vector<std::string>{"r1"});
    add("r2");
    ASSERT_EQ(ids_of(ready("u1", "s2")), std::vector<std::string>{"r2"});

    // s1 no longer serves: its unready changes nothing, though r1 was handed out to it.
    add("r3");
    // An unready from a session that is not serving is answered as a success, so a page that
    // closes late gets no error and cannot disturb its successor.
    EXPECT_EQ(unready("s1").error_text(), "");
    EXPECT_EQ(ready_identity(), (PageIdentity{"u1", "s2"}));
    EXPECT_EQ(validate("r2", "u1", "s2").error_text(), "");

    // Unready does not sweep: a request already past its time is failed as closed, not timed out.
    m_clock->advance(95s);
    EXPECT_EQ(unready("s2").error_text(), "");
    EXPECT_EQ(ready_identity(), std::nullopt);
    EXPECT_EQ(
        result_of("r2"),
        failure("SESSION_CHANGED", "The Korvane account or window closed. Check the app before retrying."));
    // Never handed out: untouched by the unready, failed by the next sweep.
    EXPECT_EQ(result_of("r3"), Json("open"));
    // r3 is 95 s old, so this ready sweeps it before handing anything out, and the new page gets
    // an empty list.
    EXPECT_EQ(ids_of(ready("u1", "s2")), std::vector<std::string>{});
    EXPECT_EQ(result_of("r3")["error"]["code"], "BRIDGE_UNAVAILABLE");
}

TEST_F(AppIntentsTest, APoisonedQueueAnswersUnavailableToEveryCommand) {
    add("r1");
    test::poison(m_queue.data());
    for (const char* command : kCommands) {
        SCOPED_TRACE(command);
        Json args = request_args("r1", "u1", "s1");
        // Complete arguments are needed here, because an argument error would be answered before
        // the queue is touched.
        args["result"] = status_result("success");
        EXPECT_EQ(call(command, args).error_text(), "Intent queue unavailable");
    }
    EXPECT_EQ(m_queue.add(Request{"r2", "open_today", Json::object()}, m_clock->now()).error(),
              kIntentQueueUnavailable);
    // The caller check still comes first.
    EXPECT_EQ(call("desktop_intents_unready", identity_args("u1", "s1"), "quick-add").error_text(),
              kIntentsRequireMainWindow);
}

// The queue is used without an application. No time passes between the calls that matters to the
// queue, so one reading of the real clock serves for all of them.
TEST(AppIntentQueue, TheProducerEntryRefusesAnEmptyOrRepeatedId) {
    AppIntentQueue queue;
    const fw::MonoTime now = fw::MonoClock::now();
    EXPECT_EQ(queue.add(Request{"", "open_today", nullptr}, now).error(), "empty request id");
    ASSERT_TRUE(queue.add(Request{"r1", "open_today", nullptr}, now).has_value());
    EXPECT_EQ(queue.add(Request{"r1", "query_lists", nullptr}, now).error(), "request id already queued");
    // The refused request had another action, so this shows that the first entry was kept and not
    // overwritten.
    EXPECT_EQ(queue.find("r1").value()->request.action, "open_today");
}

// The program's registration serves the one queue of the process.
TEST(AppIntentCommands, TheProgramsCommandsServeTheProcessQueue) {
    auto clock = std::make_shared<fw::ManualClock>();
    commands::CommandTable table;
    // Without a queue argument the commands are bound to the process's own queue, the one that
    // app_intent_queue() returns.
    register_app_intent_commands(table);
    commands::Dispatcher dispatcher(std::move(table));
    fw::Builder builder;
    builder.invoke_handler(dispatcher.invoke_handler());
    headless::HeadlessOptions options;
    options.clock = clock;
    auto harness = headless::HeadlessApp::start(std::move(builder), std::move(options));
    ASSERT_TRUE(harness.has_value()) << harness.error();
    test::open_test_window((*harness)->app(), "main", kServicePage);

    // The process's queue outlives this test: its request and page identity go again however the test
    // ends, so that a repeated run (--gtest_repeat) finds the queue as the first did.
    struct Removed {
        // As a destructor this also runs when an ASSERT leaves the test early. Unready fails a
        // request but does not remove it, so without the erase a repeated run would be refused
        // with "request id already queued".
        ~Removed() {
            (void)app_intent_queue().data().with_lock([](AppIntentQueueData& data) {
                data.requests.erase("process-r1");
                // The identity is cleared only if it is this test's own, so one set by other code
                // in the process stays.
                if (data.ready_identity && data.ready_identity->session_id == "process-s1")
                    data.ready_identity.reset();
            });
        }
    } removed;
    ASSERT_TRUE(app_intent_queue()
                    .add(Request{"process-r1", "open_today", Json::object()}, clock->now())
                    .has_value());
    Answer answer = (*harness)->call("main", kServicePage, "desktop_intents_ready",
                                     identity_args("u1", "process-s1").dump());
    EXPECT_EQ(ids_of(answer), std::vector<std::string>{"process-r1"});
    EXPECT_EQ(app_intent_queue().find("process-r1").value()->delivered_to,
              (HandOutIdentity{"u1", "process-s1"}));
    EXPECT_TRUE((*harness)
                    ->call("main", kServicePage, "desktop_intents_unready", R"({"sessionId":"process-s1"})")
                    .ok());
}

}  // namespace
}  // namespace korvane::integrations
