// The login window of `korvane --demo-sign-in` typed into on an X server without a window manager, as a
// person does it: the application (as the program assembles it, on the GTK backend, in this process)
// starts its main window, which takes the keyboard, and the opener page in it asks for the login window,
// which opens over it on the dev service's sign-in form. The person clicks into the name field and types
// the name, Tab, the password and Return with real key presses (XTest, through xdotool). Without a
// window manager nothing but the program gives a window the keyboard, and a click does not move it:
// the login window must take it when it is shown, and the main window, whose page goes on to the
// planner meanwhile, must not take it back.
//
// Needs the demo configuration; in a product configuration it skips.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "gtk/dev_service_fixture.h"
#include "gtk/frontend_walk.h"
#include "session/login_state.h"
#include "support/temp_folder.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using gtk::testing::FrontEndWalk;
using gtk::testing::run_command;

TEST(DesktopLogin, TheLoginWindowTakesTheKeyboardWithoutAWindowManager) {
    std::optional<devservice::DevServiceOptions> options = gtk::testing::demo_service_options();
    if (!options) GTEST_SKIP() << "needs the demo configuration (KORVANE_DEV_TRUST_CERT)";
    // No sign-in by itself: the form waits for the person.
    auto service = devservice::DevService::start(*options);
    ASSERT_TRUE(service) << service.error();
    test::TempFolder home{"korvane-gtk-login-keys"};
    const std::string login(session::kLoginWindowLabel);

    gtk::testing::expect_walk(home.path(), [&](FrontEndWalk& walk) {
        if (!gtk::testing::wait_until([&] { return walk.visible(login.c_str()); }, 90s))
            return (void)walk.fail("the login window was not shown");
        if (!walk.ok(walk.wait_for(login.c_str(),
                                   "document.getElementById('status')?.textContent === 'waiting for sign-in'",
                                   60s)))
            return;
        // The main window has gone on to the planner's landing page under the login window.
        if (!walk.ok(
                walk.wait_for("main", "document.body.innerText.includes('请登录以继续使用 Korvane')", 60s)))
            return;

        if (!walk.ok(walk.click(login.c_str(), {"#name", ""}))) return;
        if (!walk.ok(walk.wait_for(login.c_str(), "document.activeElement?.id === 'name'"))) return;
        if (run_command("xdotool type --delay 30 'Demo User' && xdotool key Tab && "
                        "xdotool type --delay 30 pw") != 0)
            return (void)walk.fail("xdotool could not type");
        const Result<void> typed = walk.wait_for(login.c_str(),
                                                 "document.getElementById('name').value === 'Demo User' && "
                                                 "document.getElementById('password').value === 'pw'");
        walk.screenshot_after_frame(login.c_str(), "desktop-login-typed.png");
        if (!typed)
            return (void)walk.fail("the keys typed did not reach the login window's form: " + typed.error());

        if (run_command("xdotool key Return") != 0) return (void)walk.fail("xdotool could not press Return");
        if (!gtk::testing::wait_until([&] { return (*service)->sign_ins() == 1; }, 60s))
            return (void)walk.fail("Return in the login window did not sign in\n" +
                                   gtk::testing::received_by(**service));
    });
}

}  // namespace
}  // namespace korvane
