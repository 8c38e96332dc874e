// The bridge's qualification, its generations, the caller and context checks, and the identity probe.
#include "session/http_state.h"
#include "desktop/trusted_caller.h"

#include <gtest/gtest.h>

#include "bridge_fixture.h"
#include "net/set_cookie.h"
#include "session/session_cookies.h"

namespace korvane::session::testing {
namespace {

// Checks who may use the bridge and for which binding. The first test covers the pure check of
// window label and page; the others use the fixture's qualified state, whose current number is
// m_generation. A call passes the caller check, then must match the bound generation and origin,
// and the identity probe further needs a verified session whose fingerprint still matches the
// cookie store. The tests therefore qualify before they check and verify before they probe, and
// they change one condition at a time to see which error answers.
TEST(IsTrustedCaller, AcceptsTheAppsOwnWindowsOnItsLocalOrigin) {
    static const struct {
        const char* label;
        const char* page;
        // Label and page must both fit. Labels compare with case, so "Main" fails; a port or path
        // on the local host makes no difference; user information in the URL is refused, even a
        // password without a user name.
        bool trusted;
    } cases[] = {
        {"main", "korvane://localhost/today", true},
        {"quick-add", "korvane://localhost:8443/desktop/quick-add", true},
        {"tray", "korvane://localhost", true},
        {"main", "korvane://user@localhost/today", false},
        {"main", "korvane://:pw@localhost/today", false},
        {"developer-settings", "korvane://localhost/today", false},
        {"Main", "korvane://localhost/today", false},
        {"desktop-login", "korvane://localhost/today", false},
        {"main", "https://korvane.example/today", false},
        {"main", "korvane://otherhost/today", false},
        {"main", "korvane-start://localhost/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " " + c.page);
        EXPECT_EQ(desktop::is_trusted_caller(c.label, url_of(c.page)), c.trusted);
    }
}

TEST_F(BridgeTest, QualifyAcceptsOnlyABareOriginAndAnOwner) {
    static const struct {
        const char* owner;
        const char* origin;
        // Two errors are told apart. Text that doesn't parse as a URL gives
        // DESKTOP_INVALID_ORIGIN. A URL that parses but isn't written exactly as a bare http or
        // https origin gives DESKTOP_INVALID_QUALIFICATION, so a trailing slash, the default port
        // 443 or capital letters are enough to fail. An empty owner gives the latter too.
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"u1", "https://korvane.example", nullptr},
        {"u1", "http://127.0.0.1:8080", nullptr},
        {"u1", "https://korvane.example/", "DESKTOP_INVALID_QUALIFICATION"},
        {"u1", "https://korvane.example:443", "DESKTOP_INVALID_QUALIFICATION"},
        {"u1", "https://korvane.example/api", "DESKTOP_INVALID_QUALIFICATION"},
        {"u1", "https://korvane.example?x", "DESKTOP_INVALID_QUALIFICATION"},
        {"u1", "https://user@korvane.example", "DESKTOP_INVALID_QUALIFICATION"},
        {"u1", "https://:pw@korvane.example", "DESKTOP_INVALID_QUALIFICATION"},
        {"u1", "ftp://korvane.example", "DESKTOP_INVALID_QUALIFICATION"},
        {"u1", "HTTPS://KORVANE.example", "DESKTOP_INVALID_QUALIFICATION"},
        {"", "https://korvane.example", "DESKTOP_INVALID_QUALIFICATION"},
        {"u1", "not a url", "DESKTOP_INVALID_ORIGIN"},
        {"u1", "", "DESKTOP_INVALID_ORIGIN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        // Read anew for each row, because an accepted row moves the generation twice: once for its
        // own origin and once for restoring the usual binding.
        const std::uint64_t before = qualification().generation;
        Result<std::uint64_t> generation = qualify_http_state(app(), c.owner, c.origin);
        if (c.error) {
            ASSERT_FALSE(generation.has_value());
            EXPECT_EQ(generation.error(), c.error);
            // A refused call must not use up a number, or requests of the binding still in force
            // would be turned away as stale.
            EXPECT_EQ(qualification().generation, before);
        } else {
            ASSERT_TRUE(generation.has_value()) << generation.error();
            EXPECT_EQ(*generation, before + 1);
            // Leave the usual binding for the next case.
            ASSERT_TRUE(qualify_http_state(app(), kOwner, service_origin_text()).has_value());
        }
    }
}

TEST_F(BridgeTest, GenerationsMoveByOneForEachQualifyResetAndDequalify) {
    const std::uint64_t first = m_generation;
    reset_http_state(app());
    Result<std::uint64_t> second = qualify_http_state(app(), kOwner, service_origin_text());
    ASSERT_TRUE(second.has_value());
    // The reset takes first + 1 and the new binding first + 2, so a request from before the reset
    // can't match again.
    EXPECT_EQ(*second, first + 2);
    // dequalify_http_state works on data whose lock the caller already holds, hence the call
    // inside with_lock. The lambda's answer comes back wrapped, and the dereference below reads
    // it.
    auto dequalified = http_state().data().with_lock(
        [&](HttpStateData& data) { return dequalify_http_state(data, *second, "x").has_value(); });
    EXPECT_TRUE(*dequalified);
    // Dequalifying took first + 3, so this binding gets first + 4.
    EXPECT_EQ(*qualify_http_state(app(), kOwner, service_origin_text()), first + 4);
}

TEST_F(BridgeTest, CheckHttpContextRefusesForeignCallersAndStaleIdentities) {
    const fw::WindowHandle main = window("main");
    EXPECT_EQ(check_http_context(app(), main, m_generation)->owner_id, kOwner);
    EXPECT_EQ(require_http_context(app(), main, m_generation).value(), kOwner);

    // The caller is accepted here, so the error comes from the number alone.
    EXPECT_EQ(check_http_context(app(), main, m_generation - 1).error(), "DESKTOP_GENERATION_CHANGED");
    // The page is the app's own; the window label is what gets this caller refused.
    const fw::WindowHandle settings = open_window("developer-settings", local_page());
    EXPECT_EQ(check_http_context(app(), settings, m_generation).error(), "DESKTOP_CALLER_DENIED");
    ASSERT_TRUE(backend().set_page_url("main", url_of("korvane://user@localhost/today")));
    EXPECT_EQ(check_http_context(app(), main, m_generation).error(), "DESKTOP_CALLER_DENIED");
    // A page address that can't be read counts as a refused caller, not as an error of its own.
    ASSERT_TRUE(backend().set_page_url_unreadable("main", "unreadable"));
    EXPECT_EQ(check_http_context(app(), main, m_generation).error(), "DESKTOP_CALLER_DENIED");
    // Puts the accepted page back. Otherwise the checks below would stop at the caller and never
    // reach the binding.
    ASSERT_TRUE(backend().set_page_url("main", local_page()));

    // Bound to another origin than the service's current one: the same answer as a stale generation.
    const std::uint64_t elsewhere = *qualify_http_state(app(), kOwner, "https://other.example");
    EXPECT_EQ(check_http_context(app(), main, elsewhere).error(), "DESKTOP_GENERATION_CHANGED");

    reset_http_state(app());
    // After a reset there is no binding to compare with, so the answer is that nothing is
    // qualified, although the number is stale as well.
    EXPECT_EQ(check_http_context(app(), main, elsewhere).error(), "DESKTOP_NOT_QUALIFIED");
    // The null action is acceptable here because the checks refuse before it would be run.
    EXPECT_EQ(with_guarded_http_state(app(), "main", elsewhere, local_page(), nullptr).error(),
              "DESKTOP_NOT_QUALIFIED");

    // Kept for the end of the test: from here on the state can't be read, and the calls below
    // answer with that instead of a generation error.
    poison(http_state().data());
    EXPECT_EQ(check_http_context(app(), main, elsewhere).error(), "DESKTOP_STATE_UNAVAILABLE");
    EXPECT_EQ(qualify_http_state(app(), kOwner, service_origin_text()).error(), "DESKTOP_STATE_UNAVAILABLE");
    EXPECT_EQ(with_guarded_http_state(app(), "main", elsewhere, local_page(), nullptr).error(),
              "DESKTOP_STATE_UNAVAILABLE");
    // Neither crashes nor reports on a poisoned state.
    reset_http_state(app());
    mark_remote_auth_rejected(app(), elsewhere);
}

TEST_F(BridgeTest, GuardedStateRunsTheActionOnlyAfterItsChecks) {
    // Counts the runs of the action, since an error alone wouldn't show whether it ran before the
    // refusal.
    int runs = 0;
    auto action = [&]() -> Result<void> {
        ++runs;
        return {};
    };
    EXPECT_TRUE(with_guarded_http_state(app(), "main", m_generation, local_page(), action).has_value());
    // "tray" is an accepted label, so the refusal comes from the page passed in, which lies on the
    // service's origin and not the local one.
    EXPECT_EQ(with_guarded_http_state(app(), "tray", m_generation, service_url("/today"), action).error(),
              "DESKTOP_CALLER_DENIED");
    EXPECT_EQ(with_guarded_http_state(app(), "main", m_generation + 1, local_page(), action).error(),
              "DESKTOP_GENERATION_CHANGED");
    // One run from three calls: the accepted one. Neither refusal reached the action.
    EXPECT_EQ(runs, 1);
}

TEST_F(BridgeTest, MarkRemoteAuthRejectedTouchesOnlyItsOwnGeneration) {
    // A request of the binding before this one answers late: its generation was really handed out.
    const std::uint64_t older = m_generation;
    Result<std::uint64_t> current = qualify_http_state(app(), kOwner, service_origin_text());
    ASSERT_TRUE(current.has_value()) << current.error();
    // If both numbers were equal, the late rejection below would hit the current binding and the
    // test would check nothing.
    ASSERT_NE(*current, older);
    // The fixture's number has to follow the new binding before the session is verified, so that
    // the verification belongs to the current generation.
    m_generation = *current;
    verify_session();

    mark_remote_auth_rejected(app(), older);
    // The late rejection must leave both the flag and the fingerprint; clearing either would sign
    // out a session that the newer binding has verified.
    EXPECT_TRUE(qualification().remote_auth_verified);
    EXPECT_TRUE(qualification().session_fingerprint.has_value());
    // The same call with the current number clears both together, so no fingerprint outlives its
    // verification.
    mark_remote_auth_rejected(app(), m_generation);
    EXPECT_FALSE(qualification().remote_auth_verified);
    EXPECT_FALSE(qualification().session_fingerprint.has_value());
}

TEST_F(BridgeTest, ProbeRequiresAVerifiedSessionThatTheStoreStillHolds) {
    const fw::WindowHandle main = window("main");
    // The binding is valid at this point, but qualifying alone isn't enough: without a verified
    // session the probe refuses.
    EXPECT_EQ(probe_remote_identity(app(), main, m_generation).error(), "DESKTOP_REMOTE_AUTH_REQUIRED");

    verify_session("T1");
    Result<RemoteIdentity> identity = probe_remote_identity(app(), main, m_generation);
    ASSERT_TRUE(identity.has_value()) << identity.error();
    EXPECT_EQ(identity->owner_id, kOwner);
    EXPECT_EQ(identity->service_origin, service_origin_text());
    EXPECT_EQ(identity->cookie_header, "better-auth.session_token=T1");
    EXPECT_EQ(identity->generation, m_generation);
    // The header and the hashed text agree here because the session cookie is the sole cookie in
    // the store. The theme cookie below changes the header but not the fingerprint.
    EXPECT_EQ(identity->session_fingerprint, sha256(std::string_view("better-auth.session_token=T1")));

    // Another cookie changes the header only; the identity holds.
    fw::Cookie theme = session_cookie("dark", "theme");
    ASSERT_TRUE(jar().set(theme).has_value());
    // The comparison has to leave the cookie header out, or an unrelated cookie set during an
    // operation would abort it.
    EXPECT_TRUE(session::ensure_identity_unchanged(app(), main, *identity).has_value());
    EXPECT_NE(probe_remote_identity(app(), main, m_generation)->cookie_header, identity->cookie_header);

    // A copy with one field changed: the session is still good, so the error has to come from the
    // owner comparison.
    RemoteIdentity other_owner = *identity;
    other_owner.owner_id = "u2";
    EXPECT_EQ(session::ensure_identity_unchanged(app(), main, other_owner).error(),
              "DESKTOP_ATTACHMENT_IDENTITY_CHANGED");

    // Another page rewrote the session cookie after verification.
    ASSERT_TRUE(jar().set(session_cookie("T2")).has_value());
    // The verified fingerprint is that of T1 while the store now yields that of T2, so the probe
    // asks for a new verification and doesn't adopt the unknown cookie.
    EXPECT_EQ(probe_remote_identity(app(), main, m_generation).error(), "DESKTOP_REMOTE_AUTH_REQUIRED");
    // The probe's own error passes through: an identity that can't be established anew is reported
    // as missing authentication, not as a changed identity.
    EXPECT_EQ(session::ensure_identity_unchanged(app(), main, *identity).error(), "DESKTOP_REMOTE_AUTH_REQUIRED");
}

TEST_F(BridgeTest, ProbeReportsAnUnreadableStore) {
    verify_session();
    // Set after verify_session, so that the failure meets the probe's read and not the
    // verification.
    backend().fail(headless::Op::Cookies, "store broken");
    EXPECT_EQ(probe_remote_identity(app(), window("main"), m_generation).error(),
              "DESKTOP_COOKIE_READ_FAILED");
}

TEST_F(BridgeTest, AnEmptyStoreProbesOnlyWhenTheEmptyFingerprintWasVerified) {
    // The answer sets no cookie and none is stored, so the verification records the fingerprint of
    // an empty list.
    m_service.route("GET", "/api/auth/get-session", test::answers::text(200, R"({"user":{"id":"u1"}})"));
    ASSERT_TRUE(request(request_json("v", m_generation, "/api/auth/get-session")).ok());
    Result<RemoteIdentity> identity = probe_remote_identity(app(), window("main"), m_generation);
    ASSERT_TRUE(identity.has_value()) << identity.error();
    EXPECT_EQ(identity->cookie_header, "");
    // Empty matches empty: the probe compares fingerprints and doesn't demand a cookie, so it
    // succeeds with an empty header.
    EXPECT_EQ(identity->session_fingerprint, sha256(std::string_view()));
}

}  // namespace
}  // namespace korvane::session::testing
