// The embedded front end with an account of a real account's size, in the real engine: the
// application (as the program assembles it, on the GTK backend, in this process) against the dev
// service, whose account holds 50,000 things more than it starts one with (one in fifty due today,
// the rest in the inbox, two lists and ahead; "/dev/things/seed"). The walk signs in and sees
//
//   1. the first sync arrive in pages (one "things.list" request a page), and the page's database
//      hold every row;
//   2. "/today" list today's things, rendering only a window of them;
//   3. a list ("Personal", followed from the sidebar) list its own things the same way, and, scrolled
//      to its middle, render the rows there instead of its first ones.
//
// It waits on what it can see: the service's request log, the page's database and the page's list
// (read by a script in the page). Screenshots go to <build>/test-artifacts. Needs the demo
// configuration; in a product configuration it skips.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/json.h"
#include "gtk/dev_service_fixture.h"
#include "gtk/frontend_walk.h"
#include "gtk/page_script.h"
#include "support/temp_folder.h"

// A namespace of its own: the walks share one unity file.
namespace korvane::large_account {
namespace {

using namespace std::chrono_literals;
// The walks' shared support (frontend_walk.h), by name.
using namespace gtk::testing;

constexpr const char* kUserName = "Large Account User";
constexpr int kSeeded = 50'000;
// What the dev service starts an account with (three things due today) and the size of its pages.
constexpr int kStarting = 3;
constexpr int kPage = 1'000;
// Rows a window of the list renders at most: those on a screen of 1,024 pixels and the margins.
constexpr int kMostRendered = 150;

// What the seed spreads: one in fifty due today, the others over the inbox and the two lists.
int seeded_today() {
    return (kSeeded + 49) / 50;
}
int seeded_in_second_list() {
    int n = 0;
    for (int i = 0; i < kSeeded; ++i)
        if (i % 50 != 0 && i % 3 == 2) ++n;
    return n;
}

// The page's list: {"path", "busy", "count", "rendered"} once the main window shows one.
std::string list_script() {
    return "const list = document.querySelector('.thing-rows');\n"
           "return list && {path: location.pathname, busy: list.getAttribute('aria-busy'),\n"
           "  count: Number(list.dataset.count), rendered: list.querySelectorAll('li').length};";
}

TEST(DesktopProgram, AnAccountOf50000ThingsSyncsInPagesAndShowsTodayAndAList) {
    std::unique_ptr<devservice::DevService> service = gtk::testing::start_demo_service(kUserName);
    if (!service) GTEST_SKIP() << "needs the demo configuration (KORVANE_DEV_TRUST_CERT)";
    FrontEndRun run_state(*service);
    ASSERT_TRUE(service->seed_things(dev_user_id(kUserName), kSeeded));

    test::TempFolder home{"korvane-gtk-large-account"};
    auto walk = [&](FrontEndWalk& walking) {
        auto fail = [&](const std::string& what) { return walking.fail(what); };
        auto lists = [&] { return run_state.count(FrontEndRun::things_list); };
        // The main window's list once it has read its rows and holds `count` of them.
        auto list_holds = [&](const fw::App& app, int count) {
            std::optional<Json> shown;
            const bool held = wait_until(
                [&] {
                    std::optional<std::string> text = page_result(app, "main", list_script(), 15s);
                    shown = text ? Json::parse(*text, nullptr, false) : Json();
                    return shown->is_object() && shown->value("busy", "") == "false" &&
                           shown->value("count", 0) == count;
                },
                60s);
            if (!held)
                return fail("the list never held " + std::to_string(count) + " things: " + shown->dump());
            const int rendered = shown->value("rendered", 0);
            if (rendered < 1 || rendered > kMostRendered)
                return fail("the list rendered " + std::to_string(rendered) + " of its " +
                            std::to_string(count) + " rows");
            return true;
        };
        auto step = [&]() -> bool {
            if (!walking.ok(run_state.signed_in())) return false;
            std::optional<fw::App> app = walking.app();
            if (!app) return fail("the application is gone");

            // 1: page by page, a minute without a new page ends the wait; then every row stored. The
            // pages are counted at the service: reading the page's database between them would hold
            // its writes back (a tenth of the sync's time).
            const long want = kSeeded + kStarting;
            const std::size_t want_pages = want / kPage + 1;
            for (std::size_t pages = lists(); pages < want_pages; pages = lists()) {
                if (!wait_until([&] { return lists() > pages; }, 60s))
                    return fail("the first sync asked for " + std::to_string(pages) + " of " +
                                std::to_string(want_pages) + " pages, and no more for a minute");
            }
            long stored = 0;
            if (!wait_until(
                    [&] {
                        std::optional<std::string> counted =
                            page_result(*app, "main", gtk::testing::stored_rows_script("localThings"), 15s);
                        stored = counted ? std::atol(counted->c_str()) : stored;
                        return stored >= want;
                    },
                    60s))
                return fail("the page's database holds " + std::to_string(stored) + " of " +
                            std::to_string(want) + " things");

            // 2: today's things.
            if (walking.window_path("main") != "/today")
                fail("the main window shows " + walking.window_path("main"));
            if (!list_holds(*app, seeded_today() + kStarting)) return false;
            run_state.screenshot("frontend-large-today.png");

            // 3: the second list, followed from the sidebar.
            std::optional<std::string> clicked =
                page_result(*app, "main",
                            "const link = [...document.querySelectorAll('a')].find((a) => a.textContent === "
                            "'Personal');\n"
                            "if (!link) return null;\n"
                            "link.click();\n"
                            "return link.getAttribute('href');",
                            15s);
            if (!clicked || *clicked == "null") return fail("the sidebar has no link to the list");
            const std::string href = Json::parse(*clicked).get<std::string>();
            if (!wait_until([&] { return walking.window_path("main") == href; }, 20s))
                return fail("the list's link was not followed: " + walking.window_path("main"));
            if (!list_holds(*app, seeded_in_second_list())) return false;
            run_state.screenshot("frontend-large-list.png");

            // The list's middle: the rows there, and still only a window of them.
            std::optional<std::string> first = page_result(
                *app, "main",
                "const list = document.querySelector('.thing-rows');\n"
                "document.querySelector('.content').scrollTop = list.offsetTop + list.scrollHeight / 2;\n"
                "return list.querySelector('li').textContent;",
                15s);
            const Json top_json = first ? Json::parse(*first, nullptr, false) : Json();
            const std::string top = top_json.is_string() ? top_json.get<std::string>() : "";
            if (top.empty()) return fail("the list had no first row to scroll from");
            std::optional<Json> scrolled;
            if (!wait_until(
                    [&] {
                        std::optional<std::string> text =
                            page_result(*app, "main",
                                        "const rows = document.querySelectorAll('.thing-rows li');\n"
                                        "return {first: rows[0].textContent, rendered: rows.length};",
                                        15s);
                        scrolled = text ? Json::parse(*text, nullptr, false) : Json();
                        return scrolled->is_object() && scrolled->value("first", top) != top;
                    },
                    20s))
                return fail("scrolled to its middle, the list still renders " + top + " first");
            if (scrolled->value("rendered", 0) > kMostRendered)
                fail("scrolled, the list rendered " + std::to_string(scrolled->value("rendered", 0)) +
                     " rows");
            run_state.screenshot("frontend-large-list-scrolled.png");
            return true;
        };
        (void)step();
    };
    gtk::testing::expect_walk(home.path(), walk);
}

}  // namespace
}  // namespace korvane::large_account
