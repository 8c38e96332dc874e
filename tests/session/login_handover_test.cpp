/*
 * Exercises the hand-over of a login from the login window to the main window, with the real
 * command code over a fake service and an in-memory backend. Confirm fetches and records the
 * session and, when a reload is needed, revokes the old identity; the pages then flush it, and the
 * main window either commits, which qualifies the host and replaces its page, or cancels, which
 * ends the attempt and may sign the session out. Login state, startup phase, pending flushes,
 * cookie jar and qualification.json are shared by these steps, so their order matters. End-to-end
 * tests walk the whole path, while commit and cancel tests start from a prepared state.
 */
#include "session/login_handover.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "base/sha256.h"
#include "desktop/identity_broadcast.h"
#include "desktop/missing_state.h"
#include "desktop/page_urls.h"
#include "desktop/startup_phase.h"
#include "login_fixture.h"
#include "session/bridge_request.h"
#include "session/bridge_rules.h"
#include "session/cookie_write_back.h"
#include "session/login_fetch.h"
#include "session/session_cookies.h"
#include "shell/identity_commands.h"
#include "shell/startup_gate.h"
#include "support/fake_service.h"

namespace korvane::session {
namespace {

using namespace testing;
using desktop::StartupPhase;
using headless::Answer;
namespace answers = test::answers;

constexpr std::string_view kSignOutRoute = "/api/auth/sign-out";

// Results are compared as strings, so this builds the whole expected answer of
// desktop_login_pending, member for member.
std::string pending_text(std::uint64_t attempt_number, const std::string& owner, bool reload) {
    return Json{{"attemptId", attempt_number}, {"ownerId", owner}, {"reload", reload}}.dump();
}

// Starts without a login window, unlike OpenLoginWindowTest, because several tests open more than
// one attempt or need a window with no attempt behind it.
class LoginHandoverTest : public LoginTest {
protected:
    void register_more_commands(commands::CommandTable& table) override {
        register_login_handover_commands(table);
    }

    // ---- The login window's side ----

    // Opens an attempt from the main window, as its page does; answers its number.
    std::uint64_t open_attempt() {
        // EXPECT is used because a function that returns a value cannot contain gtest's ASSERT
        // macros; a failure is reported and the test goes on.
        Answer opened = open_login_window_via_command();
        EXPECT_TRUE(opened.ok()) << opened.error_text();
        EXPECT_TRUE(login_window().has_value());
        return attempt();
    }
    // The service answers the login's session check for `owner`, renewing the cookie when given.
    void serve_session(const std::string& owner, std::optional<std::string> renewed = std::nullopt) {
        std::vector<std::string> cookies;
        // With a renewed value the answer carries a Set-Cookie, so the jar moves on from the value
        // that was sent, for example from T1 to T1b.
        if (renewed) cookies.push_back(answers::session_set_cookie(*renewed));
        m_service.route("GET", std::string(kSessionRoute),
                        answers::json_with_cookies(answers::session_payload(owner), std::move(cookies)));
    }
    void route_session(test::Handler handler) { m_service.route("GET", std::string(kSessionRoute), handler); }
    // The call first puts the window back on the sign-in page. A test that wants the window
    // elsewhere during a confirm must move it while the fetch is running.
    Answer confirm() { return call_login("desktop_login_confirm"); }

    // ---- The main window's side ----

    Answer pending() { return call_main("desktop_login_pending"); }
    Answer lock(std::uint64_t number) { return call_main("desktop_login_lock", attempt_args(number)); }
    Answer commit(std::uint64_t number, const std::string& outcome, const std::string& label = "main") {
        return call(label, local_page(), "desktop_login_commit",
                    Json{{"attemptId", number}, {"outcome", outcome}}.dump());
    }
    // The command's body as the main window's task runs it. A hand-over replaces the calling page,
    // whose call then has nobody to answer; the body's own answer is looked at here.
    Result<void> commit_body(std::uint64_t number, const std::string& outcome) {
        return desktop_login_commit(app(), *window("main"), number, outcome);
    }
    Answer cancel(std::uint64_t number, const std::string& label = "main") {
        return call(label, local_page(), "desktop_login_cancel", attempt_args(number));
    }
    // The epoch of the last "desktop:identity-revoked".
    std::uint64_t revoked_epoch() {
        // Later records overwrite earlier ones, so the newest epoch is answered, or 0 when no
        // revocation has been emitted.
        std::uint64_t epoch = 0;
        for (const headless::EmitRecord& record : backend().emits()) {
            if (record.event == desktop::kIdentityRevokedEvent)
                epoch = record.payload.at("epoch").get<std::uint64_t>();
        }
        return epoch;
    }
    // Every open main, quick-add and tray page drops the revoked identity, as the pages do.
    void flush_identity() {
        // The pages acknowledge the newest revocation. After a second one the flush has to be done
        // again with the higher epoch.
        const std::uint64_t epoch = revoked_epoch();
        for (const char* label : {"main", "quick-add", "tray"}) {
            // A closed window has no page that could call, so it is passed over.
            if (!window(label)) continue;
            Answer flushed =
                call(label, local_page(), "desktop_local_identity_flushed", Json{{"epoch", epoch}}.dump());
            ASSERT_TRUE(flushed.ok()) << label << ": " << flushed.error_text();
        }
        settle();
    }
    // Without a label the deliveries to all windows are counted together: one event sent to four
    // windows counts as four.
    std::size_t emits_of(std::string_view event, std::optional<std::string> label = std::nullopt) {
        std::size_t count = 0;
        for (const headless::EmitRecord& record : backend().emits()) {
            if (record.event == event && (!label || record.label == *label)) ++count;
        }
        return count;
    }
    std::vector<test::RecordedRequest> requests_to(std::string_view path) {
        std::vector<test::RecordedRequest> found;
        for (test::RecordedRequest& request : m_service.requests()) {
            // Compares the path and not the full target, so the query string of the session check
            // does not hide the request.
            if (request.path == path) found.push_back(std::move(request));
        }
        return found;
    }
    std::vector<std::string> main_navigations() { return backend().window("main")->navigations; }

    // A confirmed session for the current attempt whose fingerprint is the jar's session cookie.
    void record_session_for_jar(const std::string& owner, bool reload) {
        // Rebuilds the text that a fingerprint is taken over, such as
        // "better-auth.session_token=T1". Without a session cookie it stays empty.
        std::string joined;
        for (const fw::Cookie& cookie : jar().all()) {
            if (cookie.name == kSessionCookieName) joined = cookie.name + "=" + cookie.value;
        }
        record_confirmed_session(confirmed_session(owner, reload, sha256(joined)));
    }
    // A locked-in login ready to be handed over: the identity locked and flushed, the host activated.
    std::uint64_t ready_for_hand_over(const std::string& owner = kOwner) {
        // Uses the attempt of a window that is still open and opens a new one otherwise. Loops
        // depend on this: a refused row leaves its window for the next, a successful row closes
        // it.
        const std::uint64_t number = login_window() ? attempt() : open_attempt();
        // The cookie has to be in the jar before the session is recorded, as the recorded
        // fingerprint is computed from the jar.
        set_session_cookie("T1");
        record_session_for_jar(owner, true);
        // The locked phase and an empty flush set are the two conditions that a commit with a
        // reload waits for.
        set_phase(StartupPhase::IdentityLocked);
        set_pending_flush({});
        return number;
    }
    std::optional<std::string> qualified_owner() {
        std::optional<Json> stored = read_store_json("qualification.json");
        // A missing file, a file that does not parse and a record without an ownerId all count as
        // no owner.
        if (!stored || !stored->contains("ownerId")) return std::nullopt;
        return stored->at("ownerId").get<std::string>();
    }
};

// ---- End to end ----

TEST_F(LoginHandoverTest, SignInLockFlushAndCommitEnterLocalEntryForTheNewSession) {
    write_activated();
    // The same owner is already qualified, so the confirm finds nothing to replace and records the
    // session with reload false.
    write_qualification(kOwner);
    ASSERT_TRUE(qualify_http_state(app(), kOwner, service_origin_text()).has_value());
    const std::uint64_t number = open_attempt();

    // The user signs in: the store holds the new cookie, and the service renews it on the check.
    set_session_cookie("T1");
    serve_session(kOwner, "T1b");
    Answer confirmed = confirm();
    ASSERT_TRUE(confirmed.ok()) << confirmed.error_text();
    EXPECT_EQ(confirmed.result, R"({"authenticated":true})");
    EXPECT_EQ(emits_of(desktop::kLoginPreparationEvent, "main"), 1u);

    EXPECT_EQ(pending().result, pending_text(number, kOwner, false));
    // The lock turns this login into a reload: it drops the old qualification, and the reload flag
    // goes from false before it to true in the last pending answer.
    ASSERT_TRUE(lock(number).ok());
    EXPECT_FALSE(
        http_state().data().with_lock([](HttpStateData& data) { return data.qualification; })->has_value());
    // Reported again only once every page has dropped the old identity.
    EXPECT_EQ(pending().result, "null");
    // Pending answered null just above because the lock left windows that still owed a flush;
    // these calls settle that debt.
    flush_identity();
    EXPECT_EQ(pending().result, pending_text(number, kOwner, true));

    // The main page is replaced by the local entry's /today page, so its call is left unanswered.
    EXPECT_EQ(commit(number, "committed").kind, Answer::Kind::Unanswered);
    const Json qualification = *read_store_json("qualification.json");
    EXPECT_EQ(qualification.at("ownerId"), kOwner);
    // The run id is derived from the attempt, so attempt 1 would give "login-1".
    EXPECT_EQ(qualification.at("runId"), "login-" + std::to_string(number));
    EXPECT_EQ(qualification.at("revoked"), false);
    EXPECT_EQ(qualification.at("localSession").at("user").at("email"), "u1@mail.example");
    // The session written to disk comes from the filtered answer and holds no token.
    EXPECT_FALSE(qualification.at("localSession").at("session").contains("token"));
    EXPECT_EQ(desktop::startup_phase(app()), StartupPhase::LocalEntry);
    EXPECT_EQ(main_navigations().back(), desktop::local_origin() + "/today");

    // The window's destruction is only posted by the commit and happens here; it also moves the
    // attempt number on by one.
    settle();
    EXPECT_FALSE(login_window().has_value());
    const LoginStateData after = login_snapshot();
    EXPECT_EQ(after.attempt, number + 1);
    EXPECT_FALSE(after.origin.has_value());
    EXPECT_FALSE(after.session.has_value());
}

TEST_F(LoginHandoverTest, SignInLockFlushAndCancelSignTheNewSessionOut) {
    write_qualification(kOwner);
    const std::uint64_t number = open_attempt();
    set_session_cookie("T1");
    serve_session(kOwner, "T1b");
    ASSERT_TRUE(confirm().ok());
    // The confirm alone leaves reload false for a known owner, and a cancel is refused in that
    // state, so the lock must come first.
    ASSERT_TRUE(lock(number).ok());
    flush_identity();
    m_service.route("POST", std::string(kSignOutRoute), answers::text(200, R"({"success":true})"));

    Answer cancelled = cancel(number);
    ASSERT_TRUE(cancelled.ok()) << cancelled.error_text();
    EXPECT_EQ(cancelled.result, "null");
    const std::vector<test::RecordedRequest> sign_outs = requests_to(kSignOutRoute);
    ASSERT_EQ(sign_outs.size(), 1u);
    EXPECT_EQ(sign_outs[0].method, "POST");
    // The sign-out carries the renewed cookie from the jar and not the T1 that the session check
    // was sent with.
    EXPECT_EQ(sign_outs[0].header("cookie"), "better-auth.session_token=T1b");
    EXPECT_EQ(sign_outs[0].header("origin"), service_origin_text());
    EXPECT_EQ(sign_outs[0].header("content-type"), "application/json");
    EXPECT_EQ(sign_outs[0].body, "{}");

    settle();
    EXPECT_FALSE(login_window().has_value());
    EXPECT_EQ(attempt(), number + 1);
    EXPECT_FALSE(login_snapshot().origin.has_value());
    // The old identity stays revoked.
    EXPECT_EQ(desktop::startup_phase(app()), StartupPhase::IdentityLocked);
    // Cancelling does not bring back the identity that the lock revoked; the file keeps the
    // revoked record.
    EXPECT_EQ(*read_store_json("qualification.json"), migration::revoked_qualification());
}

// Guards against mixing two accounts: the recorded owner is u1 while the jar already holds the
// cookie of u2.
TEST_F(LoginHandoverTest, ASecondSignInWhileTheFirstIsPendingIsNeverHandedOverUnderTheFirstsName) {
    write_activated();
    const std::uint64_t first = open_attempt();
    set_session_cookie("T1");
    serve_session("u1");
    ASSERT_EQ(confirm().result, R"({"authenticated":true})");

    // The user signs in again in the login window, as another account.
    set_session_cookie("T2");
    serve_session("u2");
    // A confirm with a session already recorded answers from the login state. The unchanged count
    // shows that the service is not asked again, so u2 is not noticed at this point.
    const std::size_t checks = requests_to(kSessionRoute).size();
    EXPECT_EQ(confirm().result, R"({"authenticated":true})");
    EXPECT_EQ(requests_to(kSessionRoute).size(), checks);
    EXPECT_EQ(emits_of(desktop::kLoginPreparationEvent, "main"), 1u);
    flush_identity();
    EXPECT_EQ(pending().result, pending_text(first, "u1", true));

    // The commit compares the jar with the recorded fingerprint. That was taken over T1 and the
    // jar holds T2, so the hand-over is refused.
    EXPECT_EQ(commit(first, "committed").error_text(), kAuthChanged);
    EXPECT_EQ(desktop::startup_phase(app()), StartupPhase::IdentityLocked);
    // Abandoned without sending the second account's cookie to end the first.
    ASSERT_TRUE(cancel(first).ok());
    EXPECT_TRUE(requests_to(kSignOutRoute).empty());
    settle();

    // A fresh attempt starts without a recorded session, so this confirm does ask the service and
    // records u2.
    const std::uint64_t second = open_attempt();
    ASSERT_EQ(confirm().result, R"({"authenticated":true})");
    // No qualification names u2, so the second confirm revoked the identity again and the pages
    // must flush once more.
    flush_identity();
    EXPECT_EQ(pending().result, pending_text(second, "u2", true));
    Result<void> committed = commit_body(second, "skipped");
    ASSERT_TRUE(committed.has_value()) << committed.error();
    EXPECT_EQ(qualified_owner(), "u2");
}

TEST_F(LoginHandoverTest, AHandOverWhoseNavigationIsRefusedRevokesAndCanBeRepeated) {
    write_activated();
    const std::uint64_t number = open_attempt();
    set_session_cookie("T1");
    serve_session("u1");
    ASSERT_TRUE(confirm().ok());
    flush_identity();
    const std::uint64_t epoch = revoked_epoch();

    // The trailing 1 limits the fault to one navigation, which lets the repeated commit further
    // down go through.
    backend().fail(headless::Op::Navigate, "navigation refused", "main", 1);
    EXPECT_EQ(commit(number, "committed").error_text(), kEntryReloadFailed);
    // The host had been qualified before the navigation failed, so the commit takes that back and
    // leaves the revoked record.
    EXPECT_EQ(*read_store_json("qualification.json"), migration::revoked_qualification());
    EXPECT_EQ(desktop::startup_phase(app()), StartupPhase::IdentityLocked);
    EXPECT_GT(revoked_epoch(), epoch);
    ASSERT_TRUE(login_snapshot().session.has_value());
    // The new revocation has filled the flush set again. A retry is held back until the pages have
    // acknowledged the newer epoch.
    EXPECT_EQ(commit(number, "committed").error_text(), kHandoverFlushPending);

    flush_identity();
    Result<void> repeated = commit_body(number, "committed");
    ASSERT_TRUE(repeated.has_value()) << repeated.error();
    EXPECT_EQ(qualified_owner(), "u1");
    EXPECT_EQ(desktop::startup_phase(app()), StartupPhase::LocalEntry);
    EXPECT_EQ(main_navigations().back(), desktop::local_origin() + "/today");
}

TEST_F(LoginHandoverTest, ASessionThatChangesDuringTheFetchIsNotRecorded) {
    open_attempt();
    set_session_cookie("T1");
    const test::Handler answer = answers::json_with_cookies(answers::session_payload("u1"));
    // The handler runs between the sending of the request and its answer, so the jar changes after
    // T1 was sent and before the confirm looks at it again.
    route_session([&](const test::RecordedRequest& request, test::ResponseWriter& writer) {
        // Another sign-in lands in the login window's store while the service answers.
        set_session_cookie("T9");
        answer(request, writer);
    });
    EXPECT_EQ(confirm().error_text(), kAuthChanged);
    const LoginStateData state = login_snapshot();
    EXPECT_FALSE(state.session.has_value());
    EXPECT_FALSE(state.busy);
    EXPECT_EQ(emits_of(desktop::kLoginPreparationEvent), 0u);
    // No qualification is stored, so a completed confirm would have needed a reload. The unchanged
    // phase shows that the cookie check comes before the revocation.
    EXPECT_EQ(desktop::startup_phase(app()), StartupPhase::LocalEntry);
}

// ---- Confirm ----

TEST_F(LoginHandoverTest, ConfirmRecordsOnceAndCutsTheOldIdentityOffOnlyForAReload) {
    // The same account continues: nothing is cancelled or revoked.
    write_qualification(kOwner);
    open_attempt();
    set_session_cookie("T1");
    serve_session(kOwner);
    ASSERT_EQ(confirm().result, R"({"authenticated":true})");
    LoginStateData state = login_snapshot();
    ASSERT_TRUE(state.session.has_value());
    EXPECT_FALSE(state.session->reload);
    EXPECT_FALSE(state.busy);
    EXPECT_TRUE(link_calls().empty());
    EXPECT_EQ(emits_of(desktop::kIdentityRevokedEvent), 0u);
    EXPECT_EQ(emits_of(desktop::kLoginPreparationEvent, "main"), 1u);

    // Another account: every piece of the old identity's work ends and the identity is revoked
    // before the session is recorded and the main window told.
    std::filesystem::remove(migration_root() / "qualification.json");
    // A stored owner other than the one the service reports is what makes the next confirm a
    // reload.
    write_qualification("u0");
    ASSERT_TRUE(qualify_http_state(app(), "u0", service_origin_text()).has_value());
    // Closing the window ends the first attempt together with its recorded session. Without this
    // the next confirm would answer from that record and skip the fetch.
    ASSERT_TRUE(backend().trigger_close(std::string(kLoginWindowLabel)));
    settle();
    open_attempt();
    // Clears the earlier emits, so that the records below belong to the second confirm alone and
    // can be checked by position.
    backend().clear_records();
    ASSERT_EQ(confirm().result, R"({"authenticated":true})");
    state = login_snapshot();
    ASSERT_TRUE(state.session.has_value());
    EXPECT_TRUE(state.session->reload);
    // The order is part of the check: downloads, then uploads, then local exports.
    EXPECT_EQ(link_calls(), (std::vector<std::string>{"cancel_all_downloads", "cancel_all_uploads",
                                                      "cancel_all_local_exports"}));
    EXPECT_FALSE(
        http_state().data().with_lock([](HttpStateData& data) { return data.qualification; })->has_value());
    EXPECT_EQ(desktop::startup_phase(app()), StartupPhase::IdentityLocked);
    EXPECT_EQ(*read_store_json("qualification.json"), migration::revoked_qualification());
    const std::vector<headless::EmitRecord> to_main = backend().emits_to("main");
    ASSERT_EQ(to_main.size(), 2u);
    // The revocation has to reach the main window before the news of the login, so that its page
    // learns first that the old identity is gone.
    EXPECT_EQ(to_main[0].event, desktop::kIdentityRevokedEvent);
    EXPECT_EQ(to_main[1].event, desktop::kLoginPreparationEvent);
    EXPECT_TRUE(to_main[1].payload.is_null());

    // Recorded once: a later confirm neither asks the service nor tells the main window again.
    const std::size_t checks = requests_to(kSessionRoute).size();
    EXPECT_EQ(confirm().result, R"({"authenticated":true})");
    EXPECT_EQ(requests_to(kSessionRoute).size(), checks);
    EXPECT_EQ(emits_of(desktop::kLoginPreparationEvent), 1u);
}

// Neither an answer of "nobody" nor a rejected status leaves the busy flag set, since that would
// block the user's next try with kLoginBusy.
TEST_F(LoginHandoverTest, ConfirmWithNobodySignedInRecordsNothingAndMayBeRepeated) {
    open_attempt();
    m_service.route("GET", std::string(kSessionRoute), answers::text(401, ""));
    EXPECT_EQ(confirm().result, R"({"authenticated":false})");
    m_service.route("GET", std::string(kSessionRoute), answers::text(500, ""));
    EXPECT_EQ(confirm().error_text(), kLoginSessionRejected);
    const LoginStateData state = login_snapshot();
    EXPECT_FALSE(state.session.has_value());
    EXPECT_FALSE(state.busy);
    EXPECT_EQ(emits_of(desktop::kLoginPreparationEvent), 0u);
}

TEST_F(LoginHandoverTest, ASecondConfirmWhileTheFirstFetchesIsBusy) {
    open_attempt();
    set_session_cookie("T1");
    const test::Handler answer = answers::json_with_cookies(answers::session_payload("u1"));
    std::optional<Answer> second;
    route_session([&](const test::RecordedRequest& request, test::ResponseWriter& writer) {
        // Issues the second confirm while the first one waits for this very handler. The guard
        // keeps the handler from nesting further confirms if it were entered again.
        if (!second) second = confirm();
        answer(request, writer);
    });
    EXPECT_EQ(confirm().result, R"({"authenticated":true})");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->error_text(), kLoginBusy);
    // The second confirm was turned away by the busy flag before it reached the service.
    EXPECT_EQ(requests_to(kSessionRoute).size(), 1u);
}

TEST_F(LoginHandoverTest, TheLoginWindowClosedOrLeftDuringTheFetchRecordsNothing) {
    struct Case {
        const char* name;
        std::function<void()> during_fetch;
        std::string error;
        bool busy_after;
    };
    const std::string login = std::string(kLoginWindowLabel);
    // For a closed window the confirm answers kLoginStale, although the fetch by itself reports
    // kCallerDenied in that situation.
    const std::vector<Case> cases = {
        // The window's destruction ended the attempt, which cleared the flag.
        {"closed", [&] { backend().trigger_close(login); }, kLoginStale, false},
        {"left for the provider",
         [&] { backend().set_page_url(login, url_of("https://accounts.provider.example/signin")); },
         kCallerDenied, false},
    };
    set_session_cookie("T1");
    const test::Handler answer = answers::json_with_cookies(answers::session_payload("u1"));
    for (const Case& row : cases) {
        // The first row closes its window, so the second needs a new attempt; opening one whenever
        // the window is missing keeps the rows independent.
        if (!login_window()) open_attempt();
        backend().set_page_url(login, login_page());
        route_session([&](const test::RecordedRequest& request, test::ResponseWriter& writer) {
            row.during_fetch();
            answer(request, writer);
        });
        // The body itself: a closed window's call has no page left to answer.
        Result<Json> answered = desktop_login_confirm(app(), *login_window(), nullptr);
        ASSERT_FALSE(answered.has_value()) << row.name;
        EXPECT_EQ(answered.error(), row.error) << row.name;
        const LoginStateData state = login_snapshot();
        EXPECT_FALSE(state.session.has_value()) << row.name;
        EXPECT_EQ(state.busy, row.busy_after) << row.name;
        settle();
    }
    EXPECT_EQ(emits_of(desktop::kLoginPreparationEvent), 0u);
}

TEST_F(LoginHandoverTest, ConfirmWhoseRevocationFailsAnswersItAndRecordsNothing) {
    write_activated();
    open_attempt();
    set_session_cookie("T1");
    serve_session("u1");
    // This occupies the temporary file name that belongs to the next atomic write. It must stay
    // directly before the confirm, because another store write in between, such as
    // write_activated, would take that number.
    block_next_store_write("qualification.json");
    EXPECT_EQ(confirm().error_text(), "MIGRATION_STORAGE_UNAVAILABLE");
    const LoginStateData state = login_snapshot();
    // The revocation comes before the recording, so its failure leaves no session that could be
    // committed.
    EXPECT_FALSE(state.session.has_value());
    EXPECT_FALSE(state.busy);
    EXPECT_EQ(emits_of(desktop::kLoginPreparationEvent), 0u);
}

TEST_F(LoginHandoverTest, ConfirmRefusesOtherCallersAndClosedAttempts) {
    EXPECT_EQ(call_main("desktop_login_confirm").error_text(), kCallerDenied);
    // A login window without an open attempt.
    open_window(std::string(kLoginWindowLabel), login_page());
    EXPECT_EQ(confirm().error_text(), kLoginStale);
    // Poisoned last, since the state cannot be used again and the stale check above needs it
    // intact.
    poison_login_state();
    EXPECT_EQ(confirm().error_text(), desktop::kDesktopStateUnavailable);
    EXPECT_TRUE(m_service.requests().empty());
}

// ---- Commit ----

TEST_F(LoginHandoverTest, CommitTakesThePathTheOutcomeAndTheReloadFlagAllow) {
    write_activated();
    struct Case {
        bool reload;
        std::string outcome;
        std::optional<std::string> error;
    };
    // Outcomes are matched exactly: a capital letter or a trailing blank is refused. "skipped" is
    // accepted with and without a reload, "committed" only together with one.
    const std::vector<Case> cases = {
        {false, "committed", kLocalResetUnconfirmed},
        {false, "Skipped", kLocalResetUnconfirmed},
        {false, "skipped ", kLocalResetUnconfirmed},
        {true, "Committed", kLocalResetUnconfirmed},
        {true, "", kLocalResetUnconfirmed},
        {false, "skipped", std::nullopt},
        {true, "skipped", std::nullopt},
        {true, "committed", std::nullopt},
    };
    for (const Case& row : cases) {
        const std::string name = (row.reload ? "reload, \"" : "no reload, \"") + row.outcome + "\"";
        const std::uint64_t number = ready_for_hand_over();
        // The prepared session asks for a reload, so the row's own value is set over it here.
        change_login_state([&](LoginStateData& data) { data.session->reload = row.reload; });
        // Removes what an earlier row may have qualified, so an owner found below was written by
        // this row.
        std::filesystem::remove(migration_root() / "qualification.json");
        backend().clear_records();

        Result<void> answered = commit_body(number, row.outcome);
        if (row.error) {
            ASSERT_FALSE(answered.has_value()) << name;
            EXPECT_EQ(answered.error(), *row.error) << name;
            EXPECT_TRUE(login_snapshot().session.has_value()) << name;
            EXPECT_FALSE(qualified_owner()) << name;
            EXPECT_EQ(desktop::startup_phase(app()), StartupPhase::IdentityLocked) << name;
            // A refused row keeps its window and session; the next row carries on with the same
            // attempt.
            continue;
        }
        ASSERT_TRUE(answered.has_value()) << name << ": " << answered.error();
        EXPECT_FALSE(login_snapshot().session.has_value()) << name;
        // With a reload the host is qualified and the main page replaced, so no completion event
        // is needed. Without one the windows stay where they are and are told by event.
        if (row.reload) {
            EXPECT_EQ(qualified_owner(), kOwner) << name;
            EXPECT_EQ(desktop::startup_phase(app()), StartupPhase::LocalEntry) << name;
            EXPECT_EQ(emits_of(kLoginCompletedEvent), 0u) << name;
        } else {
            // Every window hears that the session changed; the identity stays as it is.
            EXPECT_FALSE(qualified_owner()) << name;
            EXPECT_EQ(desktop::startup_phase(app()), StartupPhase::IdentityLocked) << name;
            // The login window is in the list too: the event goes out before that window is
            // destroyed.
            for (const char* label : {"main", "quick-add", "tray", "desktop-login"})
                EXPECT_EQ(emits_of(kLoginCompletedEvent, label), 1u) << name << " " << label;
        }
        settle();
        EXPECT_FALSE(login_window().has_value()) << name;
    }
}

TEST_F(LoginHandoverTest, CommitWaitsForEveryFlushAndTheIdentityLock) {
    write_activated();
    const std::uint64_t number = ready_for_hand_over();
    // A single window that still owes its flush is enough to hold the commit back.
    set_pending_flush({"tray"});
    EXPECT_EQ(commit(number, "committed").error_text(), kHandoverFlushPending);
    set_pending_flush({});
    // With the flush set empty but the phase not locked the answer is the same code, so the caller
    // cannot tell the two conditions apart.
    set_phase(StartupPhase::LocalEntry);
    EXPECT_EQ(commit(number, "committed").error_text(), kHandoverFlushPending);
    EXPECT_TRUE(login_snapshot().session.has_value());
    EXPECT_FALSE(qualified_owner());
}

TEST_F(LoginHandoverTest, CommitQualifiesTheHostWithTheAttemptAsRunId) {
    write_activated();
    ready_for_hand_over();
    // Sets a number that differs from the one the window was opened with, to show that the run id
    // follows the login state: 12 gives "login-12".
    change_login_state([](LoginStateData& data) { data.attempt = 12; });
    ASSERT_TRUE(commit_body(12, "committed").has_value());
    EXPECT_EQ(read_store_json("qualification.json")->at("runId"), "login-12");
}

TEST_F(LoginHandoverTest, CommitFailuresAfterTheChecksLeaveTheSessionRecorded) {
    const std::uint64_t number = ready_for_hand_over();
    // The host never received a migration: nothing is revoked, the phase stays.
    const std::size_t revocations = emits_of(desktop::kIdentityRevokedEvent);
    // activated.json has not been written yet in this test. The host is refused before it is
    // qualified, so there is nothing to take back.
    EXPECT_EQ(commit(number, "committed").error_text(), "DESKTOP_LOCAL_HOST_NOT_ACTIVATED");
    EXPECT_EQ(emits_of(desktop::kIdentityRevokedEvent), revocations);
    EXPECT_EQ(desktop::startup_phase(app()), StartupPhase::IdentityLocked);

    // Entering local entry fails after the host was qualified: the qualification is revoked again.
    write_activated();
    // The poisoned field is needed only when local entry is entered, after the qualification has
    // been written, so the failure falls between the two steps.
    poison(startup_state().bound_generation);
    EXPECT_EQ(commit(number, "committed").error_text(), desktop::kDesktopStateUnavailable);
    EXPECT_EQ(*read_store_json("qualification.json"), migration::revoked_qualification());
    EXPECT_EQ(desktop::startup_phase(app()), StartupPhase::IdentityLocked);
    EXPECT_TRUE(login_snapshot().session.has_value());

    // The notification cannot be sent.
    change_login_state([](LoginStateData& data) { data.session->reload = false; });
    backend().fail(headless::Op::Emit, "emit refused", std::nullopt, 1);
    EXPECT_EQ(commit(number, "skipped").error_text(), kLoginNotifyFailed);
    EXPECT_TRUE(login_snapshot().session.has_value());
    // The window is closed only after the notification has gone out, so a failed one leaves the
    // login in place for another commit.
    EXPECT_TRUE(login_window().has_value());
}

// By the time the window is destroyed the hand-over has taken effect, so a failure there is
// written to the diagnostics and not answered as an error.
TEST_F(LoginHandoverTest, CommitStillSucceedsWhenTheLoginWindowCannotBeDestroyed) {
    write_activated();
    const std::uint64_t number = ready_for_hand_over();
    backend().fail(headless::Op::DestroyPost, "destroy refused", std::string(kLoginWindowLabel));
    // The capture has to exist before the commit runs in order to collect the line it writes.
    ScopedDiagCapture diagnostics;
    Result<void> answered = commit_body(number, "committed");
    ASSERT_TRUE(answered.has_value()) << answered.error();
    EXPECT_EQ(diagnostics.lines(), std::vector<std::string>{kLoginWindowCloseDiagnostic});
    settle();
    // The attempt stays open without a session.
    EXPECT_TRUE(login_window().has_value());
    const LoginStateData state = login_snapshot();
    // The number stays because it advances with the window's destruction, which did not happen.
    // The session is dropped all the same, so this login cannot be handed over twice.
    EXPECT_EQ(state.attempt, number);
    EXPECT_FALSE(state.session.has_value());
}

TEST_F(LoginHandoverTest, CommitAndCancelRefuseCallersAttemptsAndStoresThatDoNotFit) {
    write_activated();
    const std::uint64_t number = ready_for_hand_over();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string error;
    };
    const std::string login = std::string(kLoginWindowLabel);
    // The cookie fault is armed for two reads, one for the commit and one for the cancel of the
    // same row.
    const std::vector<Case> cases = {
        {"an earlier attempt", [] {}, kLoginStale},
        {"cookie store unreadable",
         [&] { backend().fail(headless::Op::Cookies, "store gone", std::nullopt, 2); }, kCookieReadFailed},
        {"login window away from its page",
         [&] { backend().set_page_url(login, url_of("https://accounts.provider.example/signin")); },
         kCallerDenied},
    };
    for (const Case& row : cases) {
        row.arrange();
        // Only the first row asks with an outdated number; the others use the valid one so that
        // their own fault decides.
        const std::uint64_t asked = std::string(row.name) == "an earlier attempt" ? number - 1 : number;
        EXPECT_EQ(commit(asked, "committed").error_text(), row.error) << "commit: " << row.name;
        EXPECT_EQ(cancel(asked).error_text(), row.error) << "cancel: " << row.name;
    }
    // Undoes the last row's page change, so that the denials below come from the calling window's
    // label.
    backend().set_page_url(login, login_page());
    EXPECT_EQ(commit(number, "committed", "quick-add").error_text(), kCallerDenied);
    EXPECT_EQ(cancel(number, "tray").error_text(), kCallerDenied);
    // The user signed in anew in the login window.
    set_session_cookie("T2");
    EXPECT_EQ(commit(number, "committed").error_text(), kAuthChanged);
    EXPECT_TRUE(login_snapshot().session.has_value());

    // The jar still differs from the dropped session's fingerprint, yet the answer is
    // kLoginNotConfirmed: a missing session is reported before the cookies are compared.
    change_login_state([](LoginStateData& data) { data.session.reset(); });
    EXPECT_EQ(commit(number, "committed").error_text(), kLoginNotConfirmed);
    EXPECT_EQ(cancel(number).error_text(), kLoginNotConfirmed);

    // An attempt whose window is gone.
    set_session_cookie("T1");
    record_session_for_jar(kOwner, true);
    ASSERT_TRUE(backend().trigger_close(login));
    settle();
    // Closing the window ended its attempt, so one is opened directly in the state. It has an
    // origin and a session but no window, and that alone makes it stale.
    change_login_state([&](LoginStateData& data) {
        open_login_attempt(data, service_origin_text());
        data.session = confirmed_session(kOwner, true);
    });
    EXPECT_EQ(commit(attempt(), "committed").error_text(), kLoginStale);
    EXPECT_EQ(cancel(attempt()).error_text(), kLoginStale);

    // Has to be read before the poisoning, after which attempt() throws.
    const std::uint64_t current = attempt();
    poison_login_state();
    EXPECT_EQ(commit(current, "committed").error_text(), desktop::kDesktopStateUnavailable);
    EXPECT_EQ(cancel(current).error_text(), desktop::kDesktopStateUnavailable);
    // None of the refused cancels got as far as sending a sign-out.
    EXPECT_TRUE(m_service.requests().empty());
}

// ---- Cancel ----

TEST_F(LoginHandoverTest, CancelEndsTheAttemptBeforeTheServiceAnswersDecide) {
    struct Case {
        const char* name;
        test::Handler sign_out;
        std::optional<std::string> error;
    };
    // Any answer other than success is an error for the caller, and a cut connection has a code of
    // its own. The attempt is over in all five rows.
    const std::vector<Case> cases = {
        {"200", answers::text(200, R"({"success":true})"), std::nullopt},
        {"204", answers::text(204, ""), std::nullopt},
        {"401", answers::text(401, ""), kLoginCancelRejected},
        {"302 is not followed", answers::redirect(302, service_origin_text() + "/api/auth/sign-out"),
         kLoginCancelRejected},
        {"connection cut", [](const test::RecordedRequest&, test::ResponseWriter& writer) { writer.drop(); },
         kLoginCancelNetworkFailed},
    };
    // Set ahead of the session cookie, which is why it comes first in the Cookie header checked
    // below.
    ASSERT_TRUE(jar().set(theme_cookie()).has_value());
    for (const Case& row : cases) {
        // The previous row ended its attempt and lost its window, so this opens a new attempt for
        // each row.
        const std::uint64_t number = ready_for_hand_over();
        m_service.route("POST", std::string(kSignOutRoute), row.sign_out);
        const std::size_t before = requests_to(kSignOutRoute).size();

        Answer answered = cancel(number);
        if (row.error) {
            EXPECT_EQ(answered.error_text(), *row.error) << row.name;
        } else {
            EXPECT_EQ(answered.result, "null") << row.name << ": " << answered.error_text();
        }
        const std::vector<test::RecordedRequest> sign_outs = requests_to(kSignOutRoute);
        // Exactly one more than before: the 302 points at the same path, so following it would add
        // a second entry.
        ASSERT_EQ(sign_outs.size(), before + 1) << row.name;
        EXPECT_EQ(sign_outs.back().header("cookie"), "theme=dark; better-auth.session_token=T1") << row.name;
        // Ended whatever the service said: a retry is stale.
        EXPECT_EQ(attempt(), number + 1) << row.name;
        EXPECT_FALSE(login_snapshot().session.has_value()) << row.name;
        // The number moved on before the service's answer was judged, so even a cancel that
        // reported an error cannot be sent again.
        EXPECT_EQ(cancel(number).error_text(), kLoginStale) << row.name;
        settle();
        EXPECT_FALSE(login_window().has_value()) << row.name;
    }
}

TEST_F(LoginHandoverTest, CancelOfAChangedStoreEndsTheAttemptWithoutSigningOut) {
    const std::uint64_t number = ready_for_hand_over();
    // The jar no longer matches the recorded fingerprint of T1. A sign-out now would carry T2 and
    // end a session that this attempt did not record.
    set_session_cookie("T2");
    EXPECT_EQ(cancel(number).result, "null");
    EXPECT_EQ(attempt(), number + 1);
    settle();
    EXPECT_FALSE(login_window().has_value());
    EXPECT_TRUE(m_service.requests().empty());
}

TEST_F(LoginHandoverTest, CancelIsOnlyForALockedInLogin) {
    const std::uint64_t number = ready_for_hand_over();
    // Without a reload the old identity was not cut off for this login. The cancel is refused and
    // leaves both the attempt and the session untouched.
    change_login_state([](LoginStateData& data) { data.session->reload = false; });
    EXPECT_EQ(cancel(number).error_text(), kLoginCancelDenied);
    EXPECT_EQ(attempt(), number);
    EXPECT_TRUE(login_snapshot().session.has_value());
}

TEST_F(LoginHandoverTest, CancelWhoseWindowCannotBeDestroyedSendsNothing) {
    const std::uint64_t number = ready_for_hand_over();
    backend().fail(headless::Op::DestroyPost, "destroy refused", std::string(kLoginWindowLabel));
    EXPECT_EQ(cancel(number).error_text(), kLoginWindowFailed);
    // The attempt is ended before the window is destroyed, so it is over even though the window
    // stays. The sign-out would come after the destruction and is therefore not sent.
    EXPECT_EQ(attempt(), number + 1);
    EXPECT_TRUE(m_service.requests().empty());
}

}  // namespace
}  // namespace korvane::session
