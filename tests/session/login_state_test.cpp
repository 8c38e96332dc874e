/*
 * Checks the life of a desktop login attempt, first through functions that need no application,
 * then through LoginStateTest, which issues window commands and inspects the state they leave. The
 * shared state is one LoginStateData: an attempt number, the origin it was opened for, a confirmed
 * session and a busy flag. A login moves from opening the window, to a confirmed session, to
 * desktop_login_lock, which cancels work and revokes the old identity, and to
 * desktop_login_pending, which reports the login once no flush is outstanding. Caller checks
 * answer DESKTOP_CALLER_DENIED, a mismatched attempt DESKTOP_LOGIN_STALE, and a poisoned state
 * DESKTOP_STATE_UNAVAILABLE. Tests that poison the state do it last, because even a reset does not
 * heal it.
 */
#include "session/login_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/identity_broadcast.h"
#include "desktop/page_urls.h"
#include "desktop/startup_phase.h"
#include "login_fixture.h"
#include "session/http_state.h"
#include "shell/identity_commands.h"
#include "shell/startup_gate.h"

namespace korvane::session {
namespace {

using namespace testing;
using desktop::StartupPhase;
using headless::Answer;

// ---- Pure checks ----

TEST(LoginWindowPage, AcceptsOnlyTheExactSignInPageOfTheOrigin) {
    // The refused absolute addresses below spell out korvane.example. They differ from the origin
    // in a single part only while service_origin_text() names that host over https; with another
    // host they would be refused for the host and prove nothing about port or user info.
    const std::string origin = service_origin_text();
    struct Case {
        const char* label;
        std::string url;
        bool accepted;
    };
    // Query and fragment are ignored, but the path must match to the letter: a trailing slash, a
    // suffix or a capital D is enough to refuse. The "main" row has a perfect address, so the
    // label alone refuses it.
    const std::vector<Case> cases = {
        {"desktop-login", origin + "/desktop-login", true},
        {"desktop-login", origin + "/desktop-login?next=%2F#top", true},
        {"desktop-login", origin + "/desktop-login/", false},
        {"desktop-login", origin + "/desktop-login-x", false},
        {"desktop-login", origin + "/Desktop-login", false},
        {"main", origin + "/desktop-login", false},
        {"desktop-login", "https://user@korvane.example/desktop-login", false},
        {"desktop-login", "https://:secret@korvane.example/desktop-login", false},
        {"desktop-login", "https://korvane.example:8443/desktop-login", false},
        {"desktop-login", "http://korvane.example/desktop-login", false},
        {"desktop-login", "https://www.korvane.example/desktop-login", false},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(is_login_window_page(test.label, url_of(test.url), origin), test.accepted)
            << test.label << " " << test.url;
    }
    // An explicit port belongs to the origin text it is compared with.
    EXPECT_TRUE(is_login_window_page("desktop-login", url_of("https://korvane.example:8443/desktop-login"),
                                     "https://korvane.example:8443"));
}

TEST(CopyAllowedKeys, CopiesListedKeysInListOrder) {
    // The source holds c first and the list asks for a first, so comparing the dumped text pins
    // the key order as well as the content. The unlisted x is dropped, the null under a is copied
    // as null, and "missing" adds no key.
    const Json source = Json::parse(R"({"c":[1],"x":true,"a":null,"b":{"n":2}})");
    EXPECT_EQ(copy_allowed_keys(source, {"a", "b", "c", "missing"}).dump(),
              R"({"a":null,"b":{"n":2},"c":[1]})");
    // Anything that is not an object gives an empty object instead of an error, so a caller can
    // pass a nested value without testing its type first.
    for (const Json& not_object : {Json(nullptr), Json::array({1}), Json("a"), Json(3)})
        EXPECT_EQ(copy_allowed_keys(not_object, {"a"}), Json::object()) << not_object.dump();
}

TEST(ValidateLoginSession, RefusesEveryShapeError) {
    struct Case {
        const char* name;
        const char* payload;
    };
    // Each row breaks one rule and keeps the rest valid. In "empty id" and "numeric id" the userId
    // equals the id, so the mismatch rule cannot be what refuses them. The ids are compared with
    // case, so u1 and U1 differ.
    const std::vector<Case> cases = {
        {"null payload", "null"},
        {"array payload", "[]"},
        {"no user", R"({"session":{"userId":"u1","expiresAt":"x"}})"},
        {"user not an object", R"({"user":"u1","session":{"userId":"u1","expiresAt":"x"}})"},
        {"empty id", R"({"user":{"id":""},"session":{"userId":"","expiresAt":"x"}})"},
        {"numeric id", R"({"user":{"id":1},"session":{"userId":1,"expiresAt":"x"}})"},
        {"no session", R"({"user":{"id":"u1"}})"},
        {"other userId", R"({"user":{"id":"u1"},"session":{"userId":"u2","expiresAt":"x"}})"},
        {"userId differs in case", R"({"user":{"id":"u1"},"session":{"userId":"U1","expiresAt":"x"}})"},
        {"numeric expiresAt", R"({"user":{"id":"u1"},"session":{"userId":"u1","expiresAt":0}})"},
        {"null expiresAt", R"({"user":{"id":"u1"},"session":{"userId":"u1","expiresAt":null}})"},
        {"no expiresAt", R"({"user":{"id":"u1"},"session":{"userId":"u1"}})"},
    };
    for (const Case& test : cases) {
        Result<ValidatedLoginSession> validated = validate_login_session(Json::parse(test.payload));
        // ASSERT leaves the test at the first accepted payload, because error() on the next line
        // is meaningful only for a failed result.
        ASSERT_FALSE(validated.has_value()) << test.name;
        EXPECT_EQ(validated.error(), "DESKTOP_LOGIN_SESSION_INVALID") << test.name;
    }
}

TEST(ValidateLoginSession, TrimsToTheAllowListsInTheirOrder) {
    // The service lists the session first and mixes the keys; the token must never survive.
    const Json payload = Json::parse(R"({
        "session":{"token":"T","updatedAt":"u","userId":"u1","ipAddress":"1.2.3.4","expiresAt":"","id":"s1"},
        "user":{"role":"admin","image":null,"id":"u1","email":"a@b.example","name":"A","banned":false},
        "token":"T"})");
    Result<ValidatedLoginSession> validated = validate_login_session(payload);
    ASSERT_TRUE(validated.has_value()) << validated.error();
    // The owner is taken from user.id, which validation has already matched with session.userId.
    EXPECT_EQ(validated->owner_id, "u1");
    // The text comparison fixes both the fields and their order. The token at either level, role,
    // banned and ipAddress are gone, while the null image stays. The empty expiresAt passes too:
    // it has to be a string, but its content is not examined.
    EXPECT_EQ(validated->session.dump(),
              R"({"user":{"id":"u1","name":"A","email":"a@b.example","image":null},)"
              R"("session":{"id":"s1","userId":"u1","expiresAt":"","updatedAt":"u"}})");
}

TEST(LoginAttemptRecord, OpeningAndEndingRaiseTheNumberAndClearTheSession) {
    // The number counts up by one from 0 on each opening and each ending: 1 and 2 for the two
    // openings, 3 for the ending, 4 for the last opening. An ended attempt's number is therefore
    // not handed out again.
    LoginStateData data;
    open_login_attempt(data, "https://a.example");
    // Filled in by hand so that the clearing done by the next opening can be seen; without it the
    // checks on session and busy would pass on a fresh record as well.
    data.session = confirmed_session();
    data.busy = true;
    open_login_attempt(data, "https://b.example");
    EXPECT_EQ(data.attempt, 2u);
    EXPECT_EQ(data.origin, "https://b.example");
    EXPECT_FALSE(data.session);
    EXPECT_FALSE(data.busy);

    data.session = confirmed_session();
    data.busy = true;
    end_login_attempt(data);
    EXPECT_EQ(data.attempt, 3u);
    EXPECT_FALSE(data.origin);
    EXPECT_FALSE(data.session);
    EXPECT_FALSE(data.busy);

    // The number 3 is current here, yet it is refused because ending the attempt removed the
    // origin. A record without an origin matches no caller.
    EXPECT_EQ(attempt_matches(data, 3, "https://b.example").error(), "DESKTOP_LOGIN_STALE");
    open_login_attempt(data, "https://b.example");
    EXPECT_TRUE(attempt_matches(data, 4, "https://b.example").has_value());
    // Number and origin are varied one at a time against attempt 4, to show that either mismatch
    // alone makes the caller stale.
    EXPECT_EQ(attempt_matches(data, 3, "https://b.example").error(), "DESKTOP_LOGIN_STALE");
    EXPECT_EQ(attempt_matches(data, 4, "https://a.example").error(), "DESKTOP_LOGIN_STALE");
}

// ---- With the application ----

class LoginStateTest : public LoginTest {
protected:
    // Opens the login window (attempt 1) and answers its handle.
    fw::WindowHandle open_attempt() {
        Answer opened = open_login_window_via_command();
        // EXPECT is used because the ASSERT macros return without a value and do not compile in a
        // function that returns a handle. The throw below ends the test when there is no window to
        // work with.
        EXPECT_TRUE(opened.ok()) << opened.error_text();
        std::optional<fw::WindowHandle> window = login_window();
        if (!window) throw std::runtime_error("no login window");
        return *window;
    }
    // Builds a context that is right in everything but possibly the attempt number, so a test can
    // spoil a single field and know which one caused the refusal.
    LoginAttemptContext context_of(std::uint64_t attempt_number) {
        return LoginAttemptContext{app(), service_origin_text(), std::string(kLoginWindowLabel),
                                   attempt_number};
    }
};

// Who may call the main window's login commands and desktop_open_login.
TEST_F(LoginStateTest, TrustedCallerChecksWindowPagePhaseAndReadability) {
    struct Case {
        const char* name;
        std::string label;
        std::string page;
        StartupPhase phase;
        bool pending_allowed;  // main window only
        bool open_allowed;     // any of the three windows
    };
    const std::string local = desktop::local_origin();
    const Url local_url = url_of(local);
    // The three variants are put together from scheme and hostname, so each differs from an
    // accepted local page only by the added port, user name or password.
    const std::string with_port = local_url.scheme() + "://" + local_url.hostname() + ":8080/today";
    const std::string with_user = local_url.scheme() + "://user@" + local_url.hostname() + "/today";
    const std::string with_password = local_url.scheme() + "://:pw@" + local_url.hostname() + "/today";
    // The quick-add and tray rows separate the two permissions: these windows may open the login
    // window, but may neither read a pending login nor lock it in. The phase rows use a valid
    // local page, so the phase alone refuses them.
    const std::vector<Case> cases = {
        {"main, local entry", "main", local + "/today?x=1#y", StartupPhase::LocalEntry, true, true},
        {"main, identity-locked", "main", local + "/", StartupPhase::IdentityLocked, true, true},
        {"quick-add", "quick-add", local + "/quick", StartupPhase::LocalEntry, false, true},
        {"tray", "tray", local + "/tray", StartupPhase::LocalEntry, false, true},
        {"cold start", "main", local + "/today", StartupPhase::ColdStart, false, false},
        {"remote entry", "main", local + "/today", StartupPhase::RemoteEntry, false, false},
        {"port", "main", with_port, StartupPhase::LocalEntry, false, false},
        {"user name", "main", with_user, StartupPhase::LocalEntry, false, false},
        {"password", "main", with_password, StartupPhase::LocalEntry, false, false},
        {"service page", "main", service_origin_text() + "/today", StartupPhase::LocalEntry, false, false},
    };
    for (const Case& test : cases) {
        // The phase belongs to the application and outlives a row, so every row sets its own.
        set_phase(test.phase);
        Answer pending = call(test.label, url_of(test.page), "desktop_login_pending");
        if (test.pending_allowed) {
            EXPECT_TRUE(pending.ok()) << test.name << ": " << pending.error_text();
        } else {
            EXPECT_EQ(pending.error_text(), "DESKTOP_CALLER_DENIED") << test.name;
        }
        // No opened attempt has the number 0, so a permitted caller gets DESKTOP_LOGIN_STALE. That
        // answer shows the caller check was passed without starting the cancelling work of a real
        // lock.
        Answer locked = call(test.label, url_of(test.page), "desktop_login_lock", attempt_args(0));
        EXPECT_EQ(locked.error_text(), test.pending_allowed ? "DESKTOP_LOGIN_STALE" : "DESKTOP_CALLER_DENIED")
            << test.name;
        Answer opened = call(test.label, url_of(test.page), "desktop_open_login");
        EXPECT_EQ(opened.ok(), test.open_allowed) << test.name << ": " << opened.error_text();
        if (!test.open_allowed) {
            EXPECT_EQ(opened.error_text(), "DESKTOP_CALLER_DENIED") << test.name;
        }
    }

    // Back to a permitted phase, so the unreadable page address is the only reason left for the
    // refusal. A page that cannot be read counts as a foreign page.
    set_phase(StartupPhase::LocalEntry);
    ASSERT_TRUE(backend().set_page_url_unreadable("main", "gone"));
    EXPECT_EQ(call("main", std::nullopt, "desktop_login_pending").error_text(), "DESKTOP_CALLER_DENIED");
    // Not one call above, including the lock requests with number 0, reached the step that cancels
    // downloads, uploads and exports.
    EXPECT_TRUE(link_calls().empty());
}

TEST_F(LoginStateTest, LoginContextAcceptsOnlyTheSignInPageOfTheOpenAttempt) {
    open_attempt();
    Answer context = call_login("desktop_login_context", "{}", login_page("?from=app#x"));
    ASSERT_TRUE(context.ok()) << context.error_text();
    EXPECT_EQ(context.result, R"({"authOnly":true,"callbackPath":"/desktop-login"})");

    // Each suffix changes the path of the sign-in page, unlike the query and fragment accepted
    // above. The callback page below it gets no context either.
    for (const char* suffix : {"/", "x", "/callback"}) {
        EXPECT_EQ(call_login("desktop_login_context", "{}", login_page(suffix)).error_text(),
                  "DESKTOP_CALLER_DENIED")
            << suffix;
    }
    // The sign-in page in another window is not the login window.
    EXPECT_EQ(call("main", login_page(), "desktop_login_context").error_text(), "DESKTOP_CALLER_DENIED");
    set_phase(StartupPhase::RemoteEntry);
    EXPECT_EQ(call_login("desktop_login_context").error_text(), "DESKTOP_CALLER_DENIED");
    // Locking a login in moves the application to IdentityLocked, so the sign-in page has to keep
    // working in that phase.
    set_phase(StartupPhase::IdentityLocked);
    EXPECT_TRUE(call_login("desktop_login_context").ok());

    // The attempt number plays no part, the attempt's origin does.
    change_login_state([](LoginStateData& data) { data.attempt += 5; });
    EXPECT_TRUE(call_login("desktop_login_context").ok());
    change_login_state([](LoginStateData& data) { data.origin = "https://other.example"; });
    EXPECT_EQ(call_login("desktop_login_context").error_text(), "DESKTOP_LOGIN_STALE");
    // A reset leaves no origin to compare with. The caller itself is still in order, which is why
    // the answer is stale and not denied.
    reset_login_state(app());
    EXPECT_EQ(call_login("desktop_login_context").error_text(), "DESKTOP_LOGIN_STALE");

    poison_login_state();
    EXPECT_EQ(call_login("desktop_login_context").error_text(), "DESKTOP_STATE_UNAVAILABLE");
}

TEST_F(LoginStateTest, PendingReportsAConfirmedLoginOfTheCurrentOrigin) {
    EXPECT_EQ(call_main("desktop_login_pending").result, "null");  // no attempt
    open_attempt();
    EXPECT_EQ(call_main("desktop_login_pending").result, "null");  // nothing confirmed yet

    // The reported ownerId comes from the confirmed session and attemptId from the attempt
    // counter, which stands at 1 after one opening. That number is what desktop_login_lock expects
    // back.
    record_confirmed_session(confirmed_session("owner-7", false));
    EXPECT_EQ(call_main("desktop_login_pending").result,
              R"({"attemptId":1,"ownerId":"owner-7","reload":false})");

    // A pending flush holds back only a locked-in login.
    set_pending_flush({"tray"});
    EXPECT_EQ(call_main("desktop_login_pending").result,
              R"({"attemptId":1,"ownerId":"owner-7","reload":false})");
    // Setting reload by hand imitates what desktop_login_lock does to the session. From here the
    // tray's outstanding flush hides the login until the set is emptied.
    change_login_state([](LoginStateData& data) { data.session->reload = true; });
    EXPECT_EQ(call_main("desktop_login_pending").result, "null");
    set_pending_flush({});
    EXPECT_EQ(call_main("desktop_login_pending").result,
              R"({"attemptId":1,"ownerId":"owner-7","reload":true})");

    change_login_state([](LoginStateData& data) { data.origin = "https://other.example"; });
    // A login for another origin is answered with null, as if there were none, whereas
    // desktop_login_lock reports the same mismatch as an error.
    EXPECT_EQ(call_main("desktop_login_pending").result, "null");

    poison_login_state();
    EXPECT_EQ(call_main("desktop_login_pending").error_text(), "DESKTOP_STATE_UNAVAILABLE");
}

TEST_F(LoginStateTest, LockRefusesWithoutCancellingUnlessCurrentAndConfirmed) {
    open_attempt();
    // A qualified bridge and the two stored records give a wrongly accepted lock something to
    // destroy; the checks at the end look for exactly that damage.
    ASSERT_TRUE(qualify_http_state(app(), kOwner, service_origin_text()).has_value());
    write_activated();
    write_qualification();

    // Current attempt, nothing confirmed.
    EXPECT_EQ(call_main("desktop_login_lock", attempt_args(1)).error_text(), "DESKTOP_LOGIN_NOT_CONFIRMED");
    // A confirmed session of a newer attempt, asked for with the earlier number.
    change_login_state([](LoginStateData& data) {
        // Raises the number from 1 to 2, so the request with 1 below is outdated although a
        // confirmed session exists.
        open_login_attempt(data, service_origin_text());
        data.session = confirmed_session();
    });
    EXPECT_EQ(call_main("desktop_login_lock", attempt_args(1)).error_text(), "DESKTOP_LOGIN_STALE");
    // A number ahead of the current one is refused as well: the comparison is for equality, not
    // for being recent enough.
    EXPECT_EQ(call_main("desktop_login_lock", attempt_args(3)).error_text(), "DESKTOP_LOGIN_STALE");
    // The attempt was opened for another service origin.
    change_login_state([](LoginStateData& data) { data.origin = "https://other.example"; });
    EXPECT_EQ(call_main("desktop_login_lock", attempt_args(2)).error_text(), "DESKTOP_LOGIN_STALE");
    // The origin is still the wrong one here, so the attempt is stale too. The answer shows that
    // the caller is judged before the attempt.
    EXPECT_EQ(call("quick-add", local_page(), "desktop_login_lock", attempt_args(2)).error_text(),
              "DESKTOP_CALLER_DENIED");

    // None of the refusals may leave a trace: no cancelled work, no reload mark, the bridge still
    // qualified, the phase unchanged and the stored record not revoked. Cancelling before the
    // checks would fail here.
    EXPECT_TRUE(link_calls().empty());
    EXPECT_FALSE(login_snapshot().session->reload);
    EXPECT_TRUE(
        http_state().data().with_lock([](HttpStateData& d) { return d.qualification.has_value(); }).value());
    EXPECT_EQ(desktop::startup_phase(app()), StartupPhase::LocalEntry);
    EXPECT_EQ(read_store_json("qualification.json")->at("revoked"), false);

    poison_login_state();
    EXPECT_EQ(call_main("desktop_login_lock", attempt_args(2)).error_text(), "DESKTOP_STATE_UNAVAILABLE");
    EXPECT_TRUE(link_calls().empty());
}

TEST_F(LoginStateTest, LockCancelsTheOldIdentityAndRevokesIt) {
    // Sets up an old identity in the bridge and in the store next to a newly confirmed login whose
    // reload is still false, so every effect of the lock shows as a change.
    open_attempt();
    ASSERT_TRUE(qualify_http_state(app(), kOwner, service_origin_text()).has_value());
    write_activated();
    write_qualification();
    record_confirmed_session(confirmed_session("owner-7", false));

    Answer locked = call_main("desktop_login_lock", attempt_args(1));
    ASSERT_TRUE(locked.ok()) << locked.error_text();
    EXPECT_EQ(locked.result, "null");

    // The mark is set on the session already held by attempt 1; locking in neither opens a new
    // attempt nor discards the confirmed login.
    EXPECT_TRUE(login_snapshot().session->reload);
    EXPECT_EQ(link_calls(), (std::vector<std::string>{"cancel_all_downloads", "cancel_all_uploads",
                                                      "cancel_all_local_exports"}));
    EXPECT_FALSE(
        http_state().data().with_lock([](HttpStateData& d) { return d.qualification.has_value(); }).value());
    EXPECT_EQ(desktop::startup_phase(app()), StartupPhase::IdentityLocked);
    // The stored record is replaced by its revoked form and not deleted, so a later read finds an
    // explicit revocation. The failed write in the next test ends with no record instead.
    EXPECT_EQ(*read_store_json("qualification.json"), migration::revoked_qualification());
    EXPECT_FALSE(backend().emits_to("main").empty());
    EXPECT_EQ(backend().emits_to("main").back().event, desktop::kIdentityRevokedEvent);

    // Reported only once every window flushed the revoked identity.
    EXPECT_EQ(call_main("desktop_login_pending").result, "null");
    // The lock itself left a flush outstanding: emptying the set is the only change between the
    // null above and the full answer below.
    set_pending_flush({});
    EXPECT_EQ(call_main("desktop_login_pending").result,
              R"({"attemptId":1,"ownerId":"owner-7","reload":true})");
}

TEST_F(LoginStateTest, FailedRevocationIsTheAnswerAndTheLoginStaysLockedIn) {
    open_attempt();
    // The record has to exist beforehand, otherwise its absence at the end would say nothing about
    // the failed write.
    write_qualification();
    record_confirmed_session(confirmed_session());
    // The revoked marker cannot be written: the store drops the identity and reports the write's code.
    block_next_store_write("qualification.json");

    EXPECT_EQ(call_main("desktop_login_lock", attempt_args(1)).error_text(), "MIGRATION_STORAGE_UNAVAILABLE");
    // An error from the lock does not mean that nothing happened. The reload mark is set, the work
    // is cancelled and the phase is IdentityLocked, so a caller must not treat the failure as a
    // rollback.
    EXPECT_TRUE(login_snapshot().session->reload);
    EXPECT_EQ(link_calls(), (std::vector<std::string>{"cancel_all_downloads", "cancel_all_uploads",
                                                      "cancel_all_local_exports"}));
    EXPECT_FALSE(read_store_json("qualification.json"));
    EXPECT_EQ(desktop::startup_phase(app()), StartupPhase::IdentityLocked);
}

TEST_F(LoginStateTest, CheckLoginAttemptFollowsTheLoginWindowAndTheAttempt) {
    const fw::WindowHandle login = open_attempt();
    const std::string origin = service_origin_text();
    EXPECT_TRUE(check_login_attempt(app(), login, 1, origin).has_value());
    // This check takes no attempt number; it judges the window, its page and the phase, and
    // answers the origin for later use. check_login_attempt adds the comparison of number and
    // origin.
    EXPECT_EQ(check_login_window_caller(app(), login).value(), origin);

    EXPECT_EQ(check_login_attempt(app(), login, 2, origin).error(), "DESKTOP_LOGIN_STALE");
    EXPECT_EQ(check_login_attempt(app(), login, 1, "https://other.example").error(), "DESKTOP_LOGIN_STALE");
    // Number and origin are right, so the window handle alone causes the refusal.
    EXPECT_EQ(check_login_attempt(app(), *window("main"), 1, origin).error(), "DESKTOP_CALLER_DENIED");

    // Permission follows the page currently shown, not the window: once the login window has moved
    // to a callback page of the same origin, the handle that passed above is refused.
    ASSERT_TRUE(backend().set_page_url("desktop-login", service_url("/api/auth/callback/google")));
    EXPECT_EQ(check_login_attempt(app(), login, 1, origin).error(), "DESKTOP_CALLER_DENIED");
    ASSERT_TRUE(backend().set_page_url_unreadable("desktop-login", "loading"));
    EXPECT_EQ(check_login_window_caller(app(), login).error(), "DESKTOP_CALLER_DENIED");
    // Returns to the sign-in page first, so the following refusal can come only from the phase.
    ASSERT_TRUE(backend().set_page_url("desktop-login", login_page()));
    set_phase(StartupPhase::RemoteEntry);
    EXPECT_EQ(check_login_attempt(app(), login, 1, origin).error(), "DESKTOP_CALLER_DENIED");
    set_phase(StartupPhase::IdentityLocked);
    EXPECT_TRUE(check_login_attempt(app(), login, 1, origin).has_value());

    poison_login_state();
    EXPECT_EQ(check_login_attempt(app(), login, 1, origin).error(), "DESKTOP_STATE_UNAVAILABLE");
}

TEST_F(LoginStateTest, GuardRunsTheActionUnderTheLockOnlyForTheCurrentAttempt) {
    open_attempt();
    // Counts the executions, since the returned error alone would not reveal an action that ran
    // before the attempt was refused.
    int runs = 0;
    auto action = [&]() -> Result<void> {
        ++runs;
        return {};
    };
    EXPECT_TRUE(with_current_login_attempt(context_of(1), login_page("?x"), action).has_value());
    EXPECT_EQ(runs, 1);
    // The action's own error comes back unchanged, so a caller can tell a failed action from an
    // attempt that was no longer current.
    EXPECT_EQ(with_current_login_attempt(context_of(1), login_page(),
                                         []() -> Result<void> { return Err("DESKTOP_COOKIE_WRITE_FAILED"); })
                  .error(),
              "DESKTOP_COOKIE_WRITE_FAILED");

    struct Case {
        const char* name;
        LoginAttemptContext context;
        Url page;
        StartupPhase phase;
    };
    // The matching row also moves the page to the other origin. Page and context then agree with
    // each other, and only the origin stored with the attempt can refuse them.
    LoginAttemptContext other_origin = context_of(1);
    other_origin.origin = "https://other.example";
    LoginAttemptContext other_label = context_of(1);
    other_label.label = "main";
    // The guard answers DESKTOP_LOGIN_STALE for every mismatch, even for a wrong phase, page or
    // window, where check_login_attempt answers DESKTOP_CALLER_DENIED. The "newer attempt" row
    // brings number 0 while attempt 1 is open.
    const std::vector<Case> cases = {
        {"remote entry", context_of(1), login_page(), StartupPhase::RemoteEntry},
        {"cold start", context_of(1), login_page(), StartupPhase::ColdStart},
        {"origin changed", other_origin, url_of("https://other.example/desktop-login"),
         StartupPhase::LocalEntry},
        {"other page", context_of(1), service_url("/api/auth/callback/google"), StartupPhase::LocalEntry},
        {"other window", other_label, login_page(), StartupPhase::LocalEntry},
        {"newer attempt", context_of(0), login_page(), StartupPhase::LocalEntry},
    };
    // Cleared because the successful call above already counted one; from here on the count must
    // stay at 0.
    runs = 0;
    for (const Case& test : cases) {
        set_phase(test.phase);
        EXPECT_EQ(with_current_login_attempt(test.context, test.page, action).error(), "DESKTOP_LOGIN_STALE")
            << test.name;
    }
    set_phase(StartupPhase::LocalEntry);
    // The reset raises the number from 1 to 2, so a context with 2 has the current number and
    // still fails, because the ended attempt has no origin.
    reset_login_state(app());
    EXPECT_EQ(with_current_login_attempt(context_of(2), login_page(), action).error(), "DESKTOP_LOGIN_STALE");
    EXPECT_EQ(runs, 0);

    poison_login_state();
    EXPECT_EQ(with_current_login_attempt(context_of(2), login_page(), action).error(),
              "DESKTOP_STATE_UNAVAILABLE");
    EXPECT_EQ(runs, 0);
}

TEST_F(LoginStateTest, ResetEndsTheAttemptAndIgnoresAPoisonedState) {
    open_attempt();
    change_login_state([](LoginStateData& data) {
        data.session = confirmed_session();
        data.busy = true;
    });
    reset_login_state(app());
    LoginStateData after = login_snapshot();
    // Opening gave 1 and the reset gave 2, so a context kept from the ended attempt can no longer
    // match.
    EXPECT_EQ(after.attempt, 2u);
    EXPECT_FALSE(after.origin);
    EXPECT_FALSE(after.session);
    EXPECT_FALSE(after.busy);

    poison_login_state();
    // The reset has no result to report a poisoned state with; it returns normally and leaves the
    // state poisoned.
    reset_login_state(app());
    EXPECT_TRUE(login_state().data().is_poisoned());
}

TEST_F(LoginStateTest, IdentitySweepResetsTheBridgeAndCancelsInOrder) {
    // Qualifies the bridge first so that the sweep has something to clear. No login attempt is
    // opened, which shows that the sweep does not depend on one.
    ASSERT_TRUE(qualify_http_state(app(), kOwner, service_origin_text()).has_value());
    cancel_identity_bound_work(app());
    EXPECT_EQ(link_calls(), (std::vector<std::string>{"cancel_all_downloads", "cancel_all_uploads",
                                                      "cancel_all_local_exports"}));
    EXPECT_FALSE(
        http_state().data().with_lock([](HttpStateData& d) { return d.qualification.has_value(); }).value());

    // A poisoned bridge is skipped; the other sweeps still run.
    clear_link_calls();
    poison_http_state();
    cancel_identity_bound_work(app());
    EXPECT_EQ(link_calls().size(), 3u);
}

}  // namespace
}  // namespace korvane::session
