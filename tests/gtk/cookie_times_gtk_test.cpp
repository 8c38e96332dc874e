// The engine's cookie store with expiries outside the wall clock's range (1677 to 2262), which
// servers write (the end of 9999 is the common "never expires"), and with a host-only and a Domain
// cookie of one name, host and path, which the store keeps apart; and a posted write's answer.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "framework/app.h"
#include "framework/gtk/gtk_backend.h"
#include "gtk/gtk_test_support.h"
#include "support/temp_folder.h"

namespace korvane::gtk {
namespace {

using fw::App;
using namespace std::chrono;

// The sum has whole-second precision, so a year such as 9999 fits where a 64-bit count of
// nanoseconds since 1970 would overflow. Omitted time parts mean midnight: at(2262, 4, 12) is
// 00:00:00 of that day.
constexpr fw::CookieTime at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
    return sys_days{year{y} / month{mo} / day{d}} + hours(h) + minutes(mi) + seconds(s);
}

class GtkCookieTimesTest : public ::testing::Test {
protected:
    // Runs `work` on a worker thread of an application with one window (the store's operations wait
    // for the main thread, so they cannot run on it), then ends the application.
    void run_on_worker(const std::function<void(const App&)>& work) {
        testing::init_gtk_once();
        fw::Builder b;
        const std::string data_dir = (m_dir.path() / "data").string();
        // Only these three names get a value, all the same folder under the test's temporary one;
        // any other variable reads as unset.
        b.environment([data_dir](const std::string& name) -> std::optional<std::string> {
            if (name == "XDG_DATA_HOME" || name == "XDG_CONFIG_HOME" || name == "HOME") return data_dir;
            return std::nullopt;
        });
        b.register_scheme("korvane", [](const fw::SchemeRequest&) {
            const std::string page = "<!doctype html><p>cookies</p>";
            return fw::SchemeResponse{
                200, {{"Content-Type", "text/html"}}, fw::Bytes(page.begin(), page.end())};
        });
        // Declared outside the setup callback because the thread outlives it: setup starts the
        // thread and returns at once, leaving the main thread free to run the loop that the
        // store's operations wait for.
        std::thread worker;
        b.setup([&](App& app) -> Result<void> {
            // `app` is copied, since the callback's reference may end before the thread does;
            // `work` can stay a reference because the join below comes before this method returns.
            worker = std::thread([&work, app] {
                work(app);
                app.exit(0);
            });
            return {};
        });
        auto app = b.build(testing::single_window_config("index.html", 320, 240), make_gtk_backend());
        ASSERT_TRUE(app.has_value()) << app.error();
        const int code = testing::run_with_watchdog(*app, std::chrono::seconds(20));
        // The callers' lambdas write to their locals by reference, so the thread must have
        // finished before those locals are read.
        worker.join();
        EXPECT_EQ(code, 0);
    }

    // `host_only` is the one field that separates two cookies made with the same name and value;
    // domain and path are the same for all.
    static fw::Cookie cookie(const std::string& name, const std::string& value, bool host_only) {
        fw::Cookie c;
        c.name = name;
        c.value = value;
        c.domain = "app.korvane.test";
        c.host_only = host_only;
        c.path = "/";
        c.secure = true;
        return c;
    }

    test::TempFolder m_dir{"korvane-gtk"};
};

// The y2262 case lies about 13 minutes past the last instant that 64-bit nanoseconds can hold, and
// y2038 one second past the signed 32-bit limit. An expiry in 1601 has long passed: its write must
// still succeed, but the cookie must not be listed.
TEST_F(GtkCookieTimesTest, ExpiriesOutsideTheWallClockRangeAreWrittenAndReadAsThemselves) {
    static const struct {
        const char* name;
        fw::CookieTime expires;
        bool kept;
    } cases[] = {
        {"y9999", at(9999, 12, 31, 23, 59, 59), true},
        {"y2262", at(2262, 4, 12), true},
        {"y2038", at(2038, 1, 19, 3, 14, 8), true},
        {"y1601", at(1601, 1, 1), false},
    };
    const Url site = *Url::parse("https://app.korvane.test/");
    // Starts as an error, so a run that never reaches the read fails the check below with "not
    // read".
    Result<std::vector<fw::Cookie>> listed = Err("not read");
    run_on_worker([&](const App& app) {
        for (const auto& c : cases) {
            fw::Cookie written = cookie(c.name, "v", true);
            written.expires = c.expires;
            auto set = app.set_cookie(written);
            EXPECT_TRUE(set.has_value()) << c.name << ": " << (set.has_value() ? "" : set.error());
        }
        listed = app.cookies_for_url(site);
    });
    ASSERT_TRUE(listed.has_value()) << listed.error();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stays null when no stored cookie has the name, which is the expected result for a case
        // with `kept` false.
        const fw::Cookie* found = nullptr;
        for (const fw::Cookie& stored : *listed) {
            if (stored.name == c.name) found = &stored;
        }
        if (!c.kept) {
            EXPECT_EQ(found, nullptr);
            continue;
        }
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->expires, c.expires);
    }
}

TEST_F(GtkCookieTimesTest, AHostOnlyAndADomainCookieOfOneNameAreTwoCookies) {
    const Url site = *Url::parse("https://app.korvane.test/");
    Result<std::vector<fw::Cookie>> both = Err("not read");
    Result<std::vector<fw::Cookie>> after_delete = Err("not read");
    run_on_worker([&](const App& app) {
        EXPECT_TRUE(app.set_cookie(cookie("s", "host", true)).has_value());
        EXPECT_TRUE(app.set_cookie(cookie("s", "domain", false)).has_value());
        both = app.cookies_for_url(site);
        EXPECT_TRUE(app.delete_cookie(cookie("s", "host", true)).has_value());
        after_delete = app.cookies_for_url(site);
    });
    // Adds the stored host-only flag to each value, so "host" becomes "host host-only", and sorts,
    // so the store's order doesn't matter. A failed read gives an empty list, which matches
    // neither expectation.
    const auto values = [](const Result<std::vector<fw::Cookie>>& cookies) {
        std::vector<std::string> out;
        if (!cookies) return out;
        for (const fw::Cookie& c : *cookies)
            out.push_back(c.value + (c.host_only ? " host-only" : " domain"));
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(values(both), (std::vector<std::string>{"domain domain", "host host-only"}));
    EXPECT_EQ(values(after_delete), (std::vector<std::string>{"domain domain"}));
}

TEST_F(GtkCookieTimesTest, APostedWriteAnswersOnTheMainThreadAndALaterReadSeesIt) {
    const Url site = *Url::parse("https://app.korvane.test/");
    std::promise<std::pair<bool, Result<void>>> answer;
    Result<std::vector<fw::Cookie>> listed = Err("not read");
    run_on_worker([&](const App& app) {
        // The callback records which thread it runs on together with the outcome.
        auto posted = app.post_set_cookie(cookie("posted", "v", true), [&answer, app](Result<void> outcome) {
            answer.set_value({app.is_main_thread(), std::move(outcome)});
        });
        EXPECT_TRUE(posted.has_value()) << (posted.has_value() ? "" : posted.error());
        // Not waiting for the answer: the read goes to the store behind the write.
        listed = app.cookies_for_url(site);
    });
    auto answered = answer.get_future();
    // The application has ended, so no answer can still be on its way: a zero wait fails at once
    // where get() would block.
    ASSERT_EQ(answered.wait_for(seconds(0)), std::future_status::ready);
    auto [on_main, outcome] = answered.get();
    EXPECT_TRUE(on_main);
    EXPECT_TRUE(outcome.has_value()) << (outcome.has_value() ? "" : outcome.error());
    ASSERT_TRUE(listed.has_value()) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].name, "posted");
}

}  // namespace
}  // namespace korvane::gtk
