/*
 * Drives the desktop login window through its open command on a headless backend and compares the
 * windows with the stored login state. The attempt number ties the two together: opening a window
 * starts a numbered attempt, and destroying that window ends the attempt only while its number is
 * still the current one. Ending an attempt also raises the number, so the tests can tell from the
 * counter which steps ran. Failures are injected into single backend operations to show which
 * half, window or attempt, survives.
 */
#include "session/login_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "login_fixture.h"
#include "session/login_state.h"

namespace korvane::session {
namespace {

using namespace testing;
using headless::Answer;
using headless::Op;

class LoginWindowTest : public LoginTest {
protected:
    // How many login windows were built since the start.
    std::size_t login_builds() {
        // The list keeps windows that were destroyed since, so a replacement raises the count
        // instead of leaving it at one.
        const std::vector<fw::WindowSpec> built = backend().built_windows();
        return std::count_if(built.begin(), built.end(), [](const fw::WindowSpec& spec) {
            return spec.attributes.label == kLoginWindowLabel;
        });
    }
    std::vector<std::string> login_ops() {
        std::vector<std::string> ops;
        for (const headless::WindowOpRecord& record : backend().window_ops())
            if (record.label == kLoginWindowLabel) ops.push_back(record.op);
        return ops;
    }
};

TEST_F(LoginWindowTest, OpeningBuildsTheSignInWindowForANewAttempt) {
    Answer opened = open_login_window_via_command();
    ASSERT_TRUE(opened.ok()) << opened.error_text();
    EXPECT_EQ(opened.result, "null");

    std::optional<headless::WindowState> window = backend().window("desktop-login");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->url, login_page());
    EXPECT_EQ(window->attributes.title, "登录 Korvane");
    EXPECT_EQ(window->attributes.width, 520);
    EXPECT_EQ(window->attributes.height, 760);
    EXPECT_TRUE(window->visible);

    LoginStateData state = login_snapshot();
    EXPECT_EQ(state.attempt, 1u);
    EXPECT_EQ(state.origin, service_origin_text());
    // A new attempt has its origin from the start but no session; the session is filled in later
    // by the sign-in.
    EXPECT_FALSE(state.session);
}

TEST_F(LoginWindowTest, OpeningAgainOnlyShowsAndFocusesTheWindow) {
    ASSERT_TRUE(open_login_window_via_command().ok());
    // The caller differs, "main" or "tray", but there is one login window and one attempt for the
    // whole application.
    ASSERT_TRUE(open_login_window_via_command("tray").ok());
    EXPECT_EQ(login_builds(), 1u);
    EXPECT_EQ(attempt(), 1u);
    const std::vector<std::string> ops = login_ops();
    ASSERT_GE(ops.size(), 2u);
    // Only the last two operations are compared, so whatever the first opening recorded does not
    // matter. The order counts: the window is shown before it gets the focus.
    EXPECT_EQ(std::vector<std::string>(ops.end() - 2, ops.end()),
              (std::vector<std::string>{"show", "set_focus"}));

    // A failing show or focus changes nothing.
    for (Op op : {Op::Show, Op::Focus}) {
        backend().fail(op, "no window manager", "desktop-login", 1);
        EXPECT_EQ(open_login_window_via_command().error_text(), "DESKTOP_LOGIN_WINDOW_FAILED");
        EXPECT_EQ(attempt(), 1u);
        EXPECT_TRUE(login_window());
    }
}

TEST_F(LoginWindowTest, WindowOfAnEndedOrForeignAttemptIsReplaced) {
    ASSERT_TRUE(open_login_window_via_command().ok());
    // The handle is copied out so that it can still be asked whether its window is alive after
    // another window has taken over the label.
    const fw::WindowHandle first = *login_window();

    // The attempt was opened for a service origin that is no longer the current one.
    change_login_state([](LoginStateData& data) { data.origin = "https://other.example"; });
    ASSERT_TRUE(open_login_window_via_command().ok());
    EXPECT_FALSE(first.is_alive());
    ASSERT_TRUE(login_window());
    EXPECT_EQ(login_builds(), 2u);
    // The old window's handler found the newer attempt and left it alone.
    LoginStateData state = login_snapshot();
    // Opening made attempt 1 and the replacement made attempt 2. Had the old window's destroy
    // event ended the current attempt, the number would be 3 and the origin empty.
    EXPECT_EQ(state.attempt, 2u);
    EXPECT_EQ(state.origin, service_origin_text());

    // The attempt was ended (a sign-out through the bridge) while the window stayed.
    const fw::WindowHandle second = *login_window();
    // The reset ends attempt 2 and moves the counter to 3 without touching the window, so the
    // window now belongs to a number that is no longer current.
    reset_login_state(app());
    ASSERT_TRUE(open_login_window_via_command().ok());
    EXPECT_FALSE(second.is_alive());
    EXPECT_EQ(login_builds(), 3u);
    // The count is 1 for the first opening, 2 for the replacement, 3 for the reset and 4 for this
    // opening.
    EXPECT_EQ(attempt(), 4u);
    EXPECT_EQ(login_snapshot().origin, service_origin_text());

    // Closing the newest window ends its attempt.
    ASSERT_TRUE(backend().trigger_close("desktop-login"));
    state = login_snapshot();
    // This time the window's number, 4, is the current one, so its destroy handler ends the
    // attempt: the number becomes 5 and the origin is cleared.
    EXPECT_EQ(state.attempt, 5u);
    EXPECT_FALSE(state.origin);
}

TEST_F(LoginWindowTest, FailedDestroyKeepsTheOldWindowAndAttempt) {
    ASSERT_TRUE(open_login_window_via_command().ok());
    reset_login_state(app());
    // The reset above makes the window stale, which forces the replacing path; the refused destroy
    // then stops it before a new attempt is started.
    backend().fail(Op::DestroyPost, "refused", "desktop-login", 1);
    EXPECT_EQ(open_login_window_via_command().error_text(), "DESKTOP_LOGIN_WINDOW_FAILED");
    EXPECT_TRUE(login_window());
    // The number is 1 from the opening plus 1 from the reset. A third would mean that an attempt
    // was opened although the old window is still in place.
    EXPECT_EQ(attempt(), 2u);
    EXPECT_FALSE(login_snapshot().origin);
    EXPECT_EQ(login_builds(), 1u);
}

TEST_F(LoginWindowTest, FailedBuildLeavesTheAttemptWithoutAWindow) {
    backend().fail(Op::BuildWindow, "no display", "desktop-login", 1);
    EXPECT_EQ(open_login_window_via_command().error_text(), "DESKTOP_LOGIN_WINDOW_FAILED");
    EXPECT_FALSE(login_window());
    // The attempt is opened before the window is built, so a failed build leaves number 1 and its
    // origin behind.
    EXPECT_EQ(attempt(), 1u);
    EXPECT_EQ(login_snapshot().origin, service_origin_text());

    // The next call starts over.
    ASSERT_TRUE(open_login_window_via_command().ok());
    EXPECT_TRUE(login_window());
    // The attempt left without a window is not taken up again: a missing window means a new
    // attempt.
    EXPECT_EQ(attempt(), 2u);
}

TEST_F(LoginWindowTest, FailedRebuildAfterReplacingLeavesTheAttemptWithoutAWindow) {
    ASSERT_TRUE(open_login_window_via_command().ok());
    reset_login_state(app());
    // The replacement is built once the old window is gone, after the command answered.
    backend().fail(Op::BuildWindow, "no display", "desktop-login", 1);
    EXPECT_TRUE(open_login_window_via_command().ok());
    EXPECT_FALSE(login_window());
    // Opening gives 1, the reset 2 and the replacement 3. The attempt exists although its window
    // failed to build.
    EXPECT_EQ(attempt(), 3u);
    EXPECT_EQ(login_snapshot().origin, service_origin_text());

    ASSERT_TRUE(open_login_window_via_command().ok());
    EXPECT_TRUE(login_window());
    EXPECT_EQ(attempt(), 4u);
}

TEST_F(LoginWindowTest, PoisonedStateRefusesToOpen) {
    ASSERT_TRUE(open_login_window_via_command().ok());
    poison_login_state();
    // The state is needed even when the window is already open, so the call fails instead of just
    // showing the window.
    EXPECT_EQ(open_login_window_via_command().error_text(), "DESKTOP_STATE_UNAVAILABLE");
    EXPECT_TRUE(login_window());
    EXPECT_EQ(login_builds(), 1u);

    // The destroy handler leaves a poisoned state alone; without a window the answer is the same.
    ASSERT_TRUE(backend().trigger_close("desktop-login"));
    EXPECT_FALSE(login_window());
    EXPECT_EQ(open_login_window_via_command().error_text(), "DESKTOP_STATE_UNAVAILABLE");
    EXPECT_FALSE(login_window());
    EXPECT_EQ(login_builds(), 1u);
}

TEST_F(LoginWindowTest, DestroyHandlerEndsOnlyItsOwnAttempt) {
    change_login_state([](LoginStateData& data) {
        open_login_attempt(data, service_origin_text());
        data.session = confirmed_session();
        data.busy = true;
    });
    // Other events and an older attempt's window change nothing.
    on_login_window_event(app(), 1, fw::WindowEvent::close_requested());
    on_login_window_event(app(), 1, fw::WindowEvent::focused(false));
    // The second argument is the attempt the window was built for. Here 0 is not the current 1, so
    // even a destroy event is ignored.
    on_login_window_event(app(), 0, fw::WindowEvent::destroyed());
    LoginStateData state = login_snapshot();
    EXPECT_EQ(state.attempt, 1u);
    EXPECT_TRUE(state.session);
    EXPECT_TRUE(state.busy);

    on_login_window_event(app(), 1, fw::WindowEvent::destroyed());
    state = login_snapshot();
    // With the matching number the whole attempt is cleared, a confirmed session and a running
    // operation included.
    EXPECT_EQ(state.attempt, 2u);
    EXPECT_FALSE(state.origin);
    EXPECT_FALSE(state.session);
    EXPECT_FALSE(state.busy);
}

TEST_F(LoginWindowTest, NavigationStaysInTheSignInFlow) {
    ASSERT_TRUE(open_login_window_via_command().ok());
    const std::string provider = build_config::kIdentityProviderHost;
    struct Case {
        std::string url;
        fw::NavigationDecision decision;
    };
    // A matching host is not enough. The refused URLs have a path outside the sign-in flow, a user
    // name, plain http or an explicit port.
    const std::vector<Case> cases = {
        {service_origin_text() + "/desktop-login?error=1", fw::NavigationDecision::Allow},
        {service_origin_text() + "/api/auth/callback/google?code=c", fw::NavigationDecision::Allow},
        {"https://" + provider + "/o/oauth2/auth", fw::NavigationDecision::Allow},
        {service_origin_text() + "/today", fw::NavigationDecision::Deny},
        {"https://user@korvane.example/desktop-login", fw::NavigationDecision::Deny},
        {"http://" + provider + "/o/oauth2/auth", fw::NavigationDecision::Deny},
        {"https://" + provider + ":8443/o/oauth2/auth", fw::NavigationDecision::Deny},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(backend().trigger_navigation("desktop-login", url_of(test.url)), test.decision) << test.url;
    }
    // A refused navigation opens nothing either.
    EXPECT_TRUE(backend().opened_urls().empty());
}

TEST_F(LoginWindowTest, NewWindowRequestsOpenOnlyThePublicPagesInTheBrowser) {
    ASSERT_TRUE(open_login_window_via_command().ok());
    // Counted after the login window was built, so an unchanged count at the end shows that no
    // request produced a window.
    const std::size_t windows = backend().built_windows().size();
    ASSERT_TRUE(backend().trigger_new_window("desktop-login", service_url("/privacy?lang=zh")));
    ASSERT_TRUE(backend().trigger_new_window(
        "desktop-login", url_of(std::string("https://") + build_config::kIdentityProviderHost + "/signin")));
    ASSERT_TRUE(backend().trigger_new_window("desktop-login", service_url("/desktop-login")));
    // The query is kept. The identity provider and the login page may be visited inside the login
    // window, yet as new windows they open nowhere.
    EXPECT_EQ(backend().opened_urls(),
              (std::vector<std::string>{service_origin_text() + "/privacy?lang=zh"}));
    EXPECT_EQ(backend().built_windows().size(), windows);
}

}  // namespace
}  // namespace korvane::session
