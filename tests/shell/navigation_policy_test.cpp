// The navigation and new-window rules of the main window, the pop-overs and the login window.
#include <gtest/gtest.h>

#include "desktop/navigation_rules.h"
#include "popover_fixture.h"
#include "shell/navigation_policy.h"
#include "shell/popovers.h"

namespace korvane::shell {
namespace {

using testing::local_page;
using testing::service_page;
using testing::url_of;

// These tests drive the navigation and new-window handlers of windows on the headless backend and
// read back the decision and the list of addresses handed to the system opener. The fixture helper
// attaches the policy to a window builder before the window is built; a test then sets the startup
// phase where it matters, clears the backend's records, triggers a request and compares the whole
// list. The sign-in rules are checked twice: first as plain functions of a URL and an origin, then
// through a login window with its policy installed. Windows and records outlive a single case, so
// the clearing between cases is what keeps the results apart.
class NavigationPolicyTest : public testing::PopoverTest {
protected:
    // The policy has to be attached to the builder, since build() consumes the configuration that
    // the window then lives with. A failed assertion here returns from this helper only and not
    // from the test that called it.
    void build(const std::string& label, NavigationWindow kind) {
        fw::WindowBuilder builder(app(), label, fw::WebviewUrl::external(service_page()));
        install_navigation_policy(builder, app(), kind);
        ASSERT_TRUE(builder.build().has_value());
    }
};

TEST_F(NavigationPolicyTest, WindowsKeepOnlyTheirOwnPagesInEachPhase) {
    build("main", NavigationWindow::Main);
    on_loop([&] { show_quick_add(app()); });  // the pop-over builder installs the rules itself
    // In remote entry the service host, its www name, the start scheme and the local page stay,
    // while another scheme, port 8443 or a user name in front of the host is enough to be refused.
    // Local entry and the locked identity keep just the local page, and cold start refuses even
    // that one.
    static const struct {
        desktop::StartupPhase phase;
        const char* url;  // empty: the app's own local page
        bool stays;
    } cases[] = {
        {desktop::StartupPhase::RemoteEntry, "https://korvane.example/settings", true},
        {desktop::StartupPhase::RemoteEntry, "https://www.korvane.example/x", true},
        {desktop::StartupPhase::RemoteEntry, "korvane-start://localhost/", true},
        {desktop::StartupPhase::RemoteEntry, "", true},
        {desktop::StartupPhase::RemoteEntry, "https://elsewhere.example/", false},
        {desktop::StartupPhase::RemoteEntry, "http://korvane.example/settings", false},
        {desktop::StartupPhase::RemoteEntry, "https://korvane.example:8443/settings", false},
        {desktop::StartupPhase::RemoteEntry, "https://user@korvane.example/", false},
        {desktop::StartupPhase::RemoteEntry, "mailto:someone@korvane.example", false},
        {desktop::StartupPhase::LocalEntry, "", true},
        {desktop::StartupPhase::LocalEntry, "https://korvane.example/settings", false},
        {desktop::StartupPhase::LocalEntry, "korvane-start://localhost/", false},
        {desktop::StartupPhase::IdentityLocked, "", true},
        {desktop::StartupPhase::IdentityLocked, "https://korvane.example/today", false},
        {desktop::StartupPhase::ColdStart, "", false},
        {desktop::StartupPhase::ColdStart, "https://korvane.example/today", false},
    };
    for (const char* label : {"main", "quick-add"}) {
        for (const auto& c : cases) {
            const Url target = std::string(c.url).empty() ? local_page("/today") : url_of(c.url);
            SCOPED_TRACE(std::string(label) + " phase " + std::to_string(static_cast<int>(c.phase)) + " " +
                         target.href());
            // Both windows were built before the loop in remote entry and are not rebuilt, so a
            // different answer per phase shows that the handler reads the phase at the moment of
            // the navigation.
            set_phase(c.phase);
            // The flag is raised again for each case because an allowed navigation of the main
            // window lowers it; without this, a later case would read the value left by an earlier
            // one.
            shell_state().main_settings_ready.store(true);
            backend().clear_records();
            std::optional<fw::NavigationDecision> decision = backend().trigger_navigation(label, target);
            // An empty result would make the dereference below undefined, so the test stops here
            // in that case.
            ASSERT_TRUE(decision.has_value());
            EXPECT_EQ(*decision, c.stays ? fw::NavigationDecision::Allow : fw::NavigationDecision::Deny);
            // A refused page goes to the system opener, unless its scheme is the app's own, which the
            // opener's scope does not cover.
            const bool handed_over = !c.stays && (target.scheme() == "https" || target.scheme() == "http" ||
                                                  target.scheme() == "mailto");
            EXPECT_EQ(backend().opened_urls(),
                      handed_over ? std::vector<std::string>{target.href()} : std::vector<std::string>{});
            // Only the main window's allowed navigations ask its next page to report ready again.
            EXPECT_EQ(shell_state().main_settings_ready.load(), !(c.stays && std::string(label) == "main"));
        }
    }
}

TEST_F(NavigationPolicyTest, NewWindowRequestsGoToTheBrowserEvenForOwnPages) {
    build("main", NavigationWindow::Main);
    build("tray", NavigationWindow::Popover);
    for (const char* label : {"main", "tray"}) {
        SCOPED_TRACE(label);
        backend().clear_records();
        // The labels are remembered so that the comparison at the end of the loop body shows that
        // neither request created a window.
        const std::vector<std::string> before = backend().window_labels();
        // The service's own page could be navigated to in place in this phase, yet a request for a
        // new window sends it to the opener too.
        ASSERT_TRUE(backend().trigger_new_window(label, service_page("/today")));
        ASSERT_TRUE(backend().trigger_new_window(label, url_of("https://elsewhere.example/a")));
        // Records are cleared once per label, so both requests appear here, in the order in which
        // they were made.
        EXPECT_EQ(backend().opened_urls(),
                  (std::vector<std::string>{service_page("/today").href(), "https://elsewhere.example/a"}));
        EXPECT_EQ(backend().window_labels(), before);
    }
}

// A page reaches the system opener only with what the opener plugin's scope allows: mail, telephone
// and web addresses. Any other scheme is refused in place and opens nothing, navigated to or asked
// for in a new window.
TEST_F(NavigationPolicyTest, OnlyMailTelephoneAndWebAddressesReachTheOpener) {
    build("main", NavigationWindow::Main);
    build("tray", NavigationWindow::Popover);
    // The last row carries a scheme that looks like one of the application's own but is treated
    // like any other scheme outside the four that are opened.
    static const struct {
        const char* url;
        bool opened;
    } cases[] = {
        {"mailto:someone@elsewhere.example", true},
        {"tel:+4930123456", true},
        {"https://elsewhere.example/a", true},
        {"http://elsewhere.example/a", true},
        {"probe-scheme:payload", false},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"data:text/html,<p>x</p>", false},
        {"ftp://elsewhere.example/a", false},
        {"korvane-settings://elsewhere.example/", false},
    };
    for (const char* label : {"main", "tray"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(label) + " " + c.url);
            // The expected text is taken from the parsed URL, so it has the same serialized form
            // as the address the opener records.
            const std::vector<std::string> opened =
                c.opened ? std::vector<std::string>{url_of(c.url).href()} : std::vector<std::string>{};
            backend().clear_records();
            // Each row is denied as a navigation, including those that are opened: handing an
            // address over never lets the window itself go there.
            EXPECT_EQ(backend().trigger_navigation(label, url_of(c.url)), fw::NavigationDecision::Deny);
            EXPECT_EQ(backend().opened_urls(), opened);
            // Without this second clearing, the address opened by the navigation would still be in
            // the list when the new-window request is checked.
            backend().clear_records();
            ASSERT_TRUE(backend().trigger_new_window(label, url_of(c.url)));
            EXPECT_EQ(backend().opened_urls(), opened);
        }
    }
}

// The rules are plain functions of a URL and an origin, so no application is started for them.
TEST(LoginNavigation, StaysInsideTheSignInFlow) {
    const std::string origin = "https://korvane.example";
    // On the service's origin the sign-in path has to match exactly: a query and a fragment are
    // ignored, but a trailing slash is refused. On the identity host any path passes over https.
    // Port 443 is the default for https and so equals no port, while 8443 is refused. A user name
    // or a password on its own is refused on the service's host.
    static const struct {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://korvane.example/desktop-login", true},
        {"https://korvane.example/desktop-login?next=1#x", true},
        {"https://korvane.example/api/auth/callback/google?code=1", true},
        {"https://korvane.example/today", false},
        {"https://korvane.example/desktop-login/", false},
        {"https://user@korvane.example/desktop-login", false},
        {"https://:pw@korvane.example/desktop-login", false},
        {"http://korvane.example/desktop-login", false},
        {"https://accounts.identity.example/signin/anything", true},
        {"https://accounts.identity.example:443/signin", true},
        {"https://accounts.identity.example:8443/signin", false},
        {"http://accounts.identity.example/signin", false},
        {"https://user@accounts.identity.example/", false},
        {"https://elsewhere.example/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(desktop::is_login_navigation_allowed(url_of(c.url), origin), c.allowed);
    }
    // Public pages follow the same pattern: query and fragment do not count, the path must match
    // to the last character, and the origin must be the given one, so the www name and the
    // identity host fail even with the path /terms.
    EXPECT_TRUE(desktop::is_login_public_path(url_of("https://korvane.example/terms?x#y"), origin));
    EXPECT_TRUE(desktop::is_login_public_path(url_of("https://korvane.example/privacy"), origin));
    EXPECT_TRUE(desktop::is_login_public_path(url_of("https://korvane.example/forgot-password"), origin));
    EXPECT_FALSE(desktop::is_login_public_path(url_of("https://korvane.example/terms/"), origin));
    EXPECT_FALSE(desktop::is_login_public_path(url_of("https://www.korvane.example/terms"), origin));
    EXPECT_FALSE(desktop::is_login_public_path(url_of("https://accounts.identity.example/terms"), origin));
}

TEST_F(NavigationPolicyTest, LoginWindowOpensOnlyPublicPagesAndOnlyAsNewWindows) {
    fw::WindowBuilder builder(app(), "desktop-login",
                              fw::WebviewUrl::external(service_page("/desktop-login")));
    desktop::install_login_navigation_policy(builder, app(), "https://korvane.example");
    ASSERT_TRUE(builder.build().has_value());

    // A public page is not a step of the sign-in, so it is refused as a navigation although it may
    // be opened as a new window further down.
    EXPECT_EQ(backend().trigger_navigation("desktop-login", service_page("/terms")),
              fw::NavigationDecision::Deny);
    EXPECT_EQ(backend().trigger_navigation("desktop-login", url_of("https://elsewhere.example/")),
              fw::NavigationDecision::Deny);
    // Unlike in the main window, a refused navigation is not passed on to the opener. The records
    // are not cleared in this test, so this covers both refusals above.
    EXPECT_TRUE(backend().opened_urls().empty());
    EXPECT_EQ(backend().trigger_navigation("desktop-login", service_page("/desktop-login?step=2")),
              fw::NavigationDecision::Allow);

    ASSERT_TRUE(
        backend().trigger_new_window("desktop-login", url_of("https://accounts.identity.example/signin")));
    // The identity page is allowed as a navigation and /today is a page of the service, but
    // neither is a public page, so asking for them in a new window opens nothing.
    ASSERT_TRUE(backend().trigger_new_window("desktop-login", service_page("/today")));
    EXPECT_TRUE(backend().opened_urls().empty());
    ASSERT_TRUE(backend().trigger_new_window("desktop-login", service_page("/privacy")));
    // Since nothing was cleared since the start, a list with this single entry also proves that
    // none of the earlier requests opened anything.
    EXPECT_EQ(backend().opened_urls(), std::vector<std::string>{service_page("/privacy").href()});
}

}  // namespace
}  // namespace korvane::shell
