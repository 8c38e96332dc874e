// The page a shell window shows for a service page that could not be loaded, and its retries.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/json_text.h"
#include "desktop/window_labels.h"
#include "popover_fixture.h"
#include "shell/load_error_pages.h"
#include "shell/load_error_probe.h"
#include "shell/main_window.h"
#include "shell/popovers.h"
#include "shell/startup_gate.h"
#include "support/wait.h"

namespace korvane::shell {
namespace {

using testing::service_page;
using testing::url_of;

std::string text_of(const fw::SchemeResponse& response) {
    return std::string(response.body.begin(), response.body.end());
}

class LoadErrorPageTest : public testing::PopoverTest {
protected:
    fw::SchemeResponse serve(const Url& page) {
        fw::SchemeRequest request;
        request.method = "GET";
        request.url = page;
        request.webview_label = "main";
        return backend()
            .request_scheme(std::string(kLoadErrorScheme), request)
            .value_or(fw::SchemeResponse{});
    }
    std::vector<std::string> navigations(const std::string& label) {
        std::optional<headless::WindowState> window = backend().window(label);
        return window ? window->navigations : std::vector<std::string>{};
    }
    std::string error_page_of(const std::string& path) {
        return load_error_page_url(service_page(path)).href();
    }
};

TEST_F(LoadErrorPageTest, NamesOnlyPagesOfTheServiceAndCarriesTheirAddressWhole) {
    const std::string odd = "/today?q=a&b=%26c+d#frag</script>";
    EXPECT_EQ(load_error_page_target(load_error_page_url(service_page(odd))), service_page(odd));
    EXPECT_EQ(load_error_page_url(service_page("/today"))
                  .href()
                  .rfind("korvane-error://localhost/?url=https%3A%2F%2F", 0),
              0u);

    const struct {
        const char* name;
        std::string page;
    } refused[] = {
        {"a foreign site", "korvane-error://localhost/?url=https%3A%2F%2Felsewhere.test%2F"},
        {"a service on this machine", "korvane-error://localhost/?url=http%3A%2F%2F127.0.0.1%3A3000%2Ftoday"},
        {"credentials",
         load_error_page_url(url_of("https://u:p@" + std::string(build_config::kServiceHost) + "/")).href()},
        {"no address", "korvane-error://localhost/"},
        {"not an address", "korvane-error://localhost/?url=%%"},
        {"another host", "korvane-error://other/?url=" + error_page_of("/today").substr(31)},
        {"another scheme", "korvane-start://localhost/?url=" + error_page_of("/today").substr(31)},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(load_error_page_target(url_of(c.page)), std::nullopt);
        if (url_of(c.page).scheme() == kLoadErrorScheme) {
            EXPECT_EQ(serve(url_of(c.page)).status, 404);
        }
    }
}

TEST_F(LoadErrorPageTest, IsTheAppsChinesePageWithTheAddressAndARetryThatCanCallNothing) {
    const Url failed = service_page("/today?x=</script><b>");
    const fw::SchemeResponse page = serve(load_error_page_url(failed));
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.headers, (std::vector<std::pair<std::string, std::string>>{
                                {"Content-Type", "text/html; charset=utf-8"},
                                {"Content-Security-Policy", std::string(kSchemePageCsp)}}));
    const std::string body = text_of(page);
    for (const char* text : {"<html lang=\"zh-CN\">", "<h1>无法连接到 Korvane</h1>",
                             "<p>当前网络不可用或服务暂时无法访问。网络恢复后会自动重试。</p>",
                             "<button type=\"button\" id=\"retry\">重试</button>", "\"目标地址：\" + target",
                             "window.location.replace(target)"}) {
        EXPECT_NE(body.find(text), std::string::npos) << text;
    }
    // The address is a script literal that cannot end the script element; the token is gone.
    EXPECT_NE(body.find(json_string_literal(failed.href(), JsonQuoting::HtmlScript)), std::string::npos);
    EXPECT_EQ(body.find("</script><b>"), std::string::npos);
    EXPECT_EQ(body.find(kFailedUrlToken), std::string::npos);
    EXPECT_EQ(body.find("invoke"), std::string::npos);
}

TEST_F(LoadErrorPageTest, AFailedServicePageIsReplacedAndTriedAgainWhenTheNetworkComesBack) {
    ASSERT_TRUE(start_main_entry(app(), MainWindowStart::Shown).has_value());
    ASSERT_TRUE(backend().trigger_load_failure("main", service_page("/today"), "Connection refused"));
    EXPECT_EQ(navigations("main"), std::vector<std::string>{error_page_of("/today")});
    // The window's own rules let the page in, and no browser is asked to open it.
    EXPECT_EQ(backend().trigger_navigation("main", url_of(error_page_of("/today"))),
              fw::NavigationDecision::Allow);
    EXPECT_TRUE(backend().opened_urls().empty());

    ASSERT_TRUE(backend().trigger_network_available());
    EXPECT_EQ(navigations("main"),
              (std::vector<std::string>{error_page_of("/today"), service_page("/today").href()}));
    // Now on the service's page: a network change leaves it alone.
    ASSERT_TRUE(backend().trigger_network_available());
    EXPECT_EQ(navigations("main").size(), 2u);
}

TEST_F(LoadErrorPageTest, BringingAWindowBackTriesItsPageAgain) {
    ASSERT_TRUE(start_main_entry(app(), MainWindowStart::Shown).has_value());
    ASSERT_TRUE(backend().trigger_load_failure("main", service_page("/today"), "Connection refused"));
    on_loop([&] { show_main_window(app()); });
    EXPECT_EQ(navigations("main"),
              (std::vector<std::string>{error_page_of("/today"), service_page("/today").href()}));

    on_loop([&] { show_quick_add(app()); });
    ASSERT_TRUE(backend().trigger_load_failure(desktop::kQuickAddWindowLabel, service_page(kQuickAddPath),
                                               "Name resolution failed"));
    EXPECT_EQ(navigations(desktop::kQuickAddWindowLabel).back(), error_page_of(kQuickAddPath));
    on_loop([&] { show_quick_add(app()); });
    EXPECT_EQ(navigations(desktop::kQuickAddWindowLabel).back(), service_page(kQuickAddPath).href());
}

// The user looks at the window again: restored, picked in the task list, or given the focus.
TEST_F(LoadErrorPageTest, AWindowComingOnTheScreenOrGainingTheFocusTriesItsPageAgain) {
    ASSERT_TRUE(start_main_entry(app(), MainWindowStart::Shown).has_value());
    const struct {
        const char* name;
        fw::WindowEvent event;
        bool retries;
    } cases[] = {
        {"minimised", fw::WindowEvent::on_screen(false), false},
        {"focus lost", fw::WindowEvent::focused(false), false},
        {"restored", fw::WindowEvent::on_screen(true), true},
        {"focused", fw::WindowEvent::focused(true), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(backend().trigger_load_failure("main", service_page("/today"), "Connection refused"));
        ASSERT_EQ(navigations("main").back(), error_page_of("/today"));
        ASSERT_TRUE(backend().trigger_window_event("main", c.event));
        EXPECT_EQ(navigations("main").back(),
                  c.retries ? service_page("/today").href() : error_page_of("/today"));
    }
    // On the service's page the same events leave it alone.
    const std::size_t count = navigations("main").size();
    ASSERT_TRUE(backend().trigger_window_event("main", fw::WindowEvent::on_screen(true)));
    ASSERT_TRUE(backend().trigger_focus("main", true));
    EXPECT_EQ(navigations("main").size(), count);
}

class LoadErrorProbeTest : public LoadErrorPageTest {
protected:
    void SetUp() override {
        LoadErrorPageTest::SetUp();
        shell_state().service_probe = [this](const Url& page, const fw::AbortHandle&) {
            std::lock_guard lock(m_mutex);
            m_asked.push_back(page.href());
            return m_answers.load();
        };
    }
    std::size_t asked() {
        std::lock_guard lock(m_mutex);
        return m_asked.size();
    }
    // Moves the clock by `step` to the probe's next look at the window (seen as its question whether a
    // network is up) and waits until it sleeps again or has ended.
    void advance(fw::Duration step) {
        const std::size_t looks = backend().network_queries();
        m_clock->advance(step);
        ASSERT_TRUE(test::poll_until([&] { return backend().network_queries() > looks; },
                                     std::chrono::seconds(10), std::chrono::milliseconds(1)));
        ASSERT_TRUE(test::poll_until(
            [&] {
                return m_clock->sleepers() == 1 || app().runtime().wait_idle(std::chrono::milliseconds(0));
            },
            std::chrono::seconds(10), std::chrono::milliseconds(1)));
    }
    // Moves the clock by less than the wait: the probe does not look.
    void advance_within(fw::Duration step) {
        const std::size_t looks = backend().network_queries();
        m_clock->advance(step);
        EXPECT_EQ(backend().network_queries(), looks);
    }
    // The wait that the window's probe sleeps now, as its count of attempts gives it; none without a
    // probe. Read while the probe sleeps, the count stands still.
    std::optional<fw::Duration> probe_wait(const std::string& label) {
        auto attempts = shell_state().load_error_probes.with_lock(
            [&](const std::map<std::string, LoadErrorProbe>& probes) -> std::optional<unsigned> {
                auto entry = probes.find(label);
                if (entry == probes.end()) return std::nullopt;
                return entry->second.attempts;
            });
        if (!attempts || !*attempts) return std::nullopt;
        return probe_interval(**attempts);
    }
    // Waits until the probe that found the service has handed the window's load to the loop, and
    // until the loop has run it (and whatever that load reports).
    void settle_answered_probe() {
        ASSERT_TRUE(test::poll_until([&] { return app().runtime().wait_idle(std::chrono::milliseconds(0)); },
                                     std::chrono::seconds(10), std::chrono::milliseconds(1)));
        on_loop([] {});
        on_loop([] {});
    }
    std::atomic<bool> m_answers{false};
    std::mutex m_mutex;
    std::vector<std::string> m_asked;
};

// While the page is shown the service is asked quietly, each time after a longer wait (up to a
// minute), never while the window is hidden or the network is down; when it answers, the window loads
// its page.
TEST_F(LoadErrorProbeTest, TheServiceIsAskedWithAGrowingIntervalAndThePageComesBackWhenItAnswers) {
    EXPECT_EQ(probe_interval(0), std::chrono::seconds(5));
    EXPECT_EQ(probe_interval(3), std::chrono::seconds(40));
    EXPECT_EQ(probe_interval(4), std::chrono::seconds(60));
    EXPECT_EQ(probe_interval(100), std::chrono::seconds(60));

    ASSERT_TRUE(start_main_entry(app(), MainWindowStart::Shown).has_value());
    ASSERT_TRUE(backend().trigger_load_failure("main", service_page("/today"), "Connection refused"));
    ASSERT_TRUE(m_clock->wait_for_sleepers(1, std::chrono::milliseconds(10000)));
    advance_within(std::chrono::milliseconds(4999));
    EXPECT_EQ(asked(), 0u);
    advance(std::chrono::milliseconds(1));
    EXPECT_EQ(asked(), 1u);
    advance(std::chrono::seconds(10));
    EXPECT_EQ(asked(), 2u);

    // Hidden, then without a network: nothing is asked, and the wait does not grow.
    on_loop([&] { (void)app().get_webview_window("main")->hide(); });
    advance(std::chrono::seconds(20));
    on_loop([&] { (void)app().get_webview_window("main")->show(); });
    backend().set_network_available(false);
    advance(std::chrono::seconds(20));
    EXPECT_EQ(asked(), 2u);
    backend().set_network_available(true);
    advance(std::chrono::seconds(20));
    EXPECT_EQ(asked(), 3u);

    m_answers = true;
    advance(std::chrono::seconds(40));
    EXPECT_EQ(asked(), 4u);
    ASSERT_TRUE(test::poll_until([&] { return navigations("main").back() == service_page("/today").href(); },
                                 std::chrono::seconds(10), std::chrono::milliseconds(1)));
    {
        std::lock_guard lock(m_mutex);
        EXPECT_EQ(m_asked, std::vector<std::string>(4, service_page("/today").href()));
    }
}

// The service answers the probe, but the page it loads fails all the same: the page never loaded, so
// its next probe waits as long as the last one did, up to a minute, however the engine reports the
// failure.
TEST_F(LoadErrorProbeTest, APageThatStillFailsAfterTheServiceAnsweredKeepsTheGrowingWait) {
    ASSERT_TRUE(start_main_entry(app(), MainWindowStart::Shown).has_value());
    ASSERT_TRUE(backend().trigger_load_failure("main", service_page("/today"), "Connection refused"));
    ASSERT_TRUE(m_clock->wait_for_sleepers(1, std::chrono::milliseconds(10000)));
    for (const auto wait : {std::chrono::seconds(5), std::chrono::seconds(10), std::chrono::seconds(20)}) {
        advance(wait);
    }
    ASSERT_EQ(asked(), 3u);

    using Stage = fw::PageLoadStage;
    const struct {
        const char* name;
        std::vector<Stage> reported;
        fw::Duration wait;  // before the question that finds the service
    } failures[] = {
        // Refused before anything of it arrived.
        {"before it began", {Stage::Failed}, std::chrono::seconds(40)},
        // Broken off after its answer began: the engine reports the end of that load too.
        {"after it began", {Stage::Started, Stage::Failed, Stage::Finished}, std::chrono::seconds(60)},
        {"before it began, once more", {Stage::Failed}, std::chrono::seconds(60)},
    };
    std::size_t questions = asked();
    for (const auto& c : failures) {
        SCOPED_TRACE(c.name);
        m_answers = true;
        // The probe's load goes no further here; the test reports what the engine would.
        backend().fail(headless::Op::Navigate, "the load did not start", "main", 1);
        advance(c.wait);
        ASSERT_EQ(asked(), ++questions);
        settle_answered_probe();
        m_answers = false;
        on_loop([&] {
            const fw::WindowHandle window = *app().get_webview_window("main");
            for (const Stage stage : c.reported)
                on_shell_page_load(window, {stage, service_page("/today"), "Connection reset"});
        });
        ASSERT_EQ(navigations("main").back(), error_page_of("/today"));
        ASSERT_TRUE(m_clock->wait_for_sleepers(1, std::chrono::milliseconds(10000)));
        EXPECT_EQ(probe_wait("main"), fw::Duration(std::chrono::seconds(60)));
        advance_within(std::chrono::seconds(59));
        EXPECT_EQ(asked(), questions);
        advance(std::chrono::seconds(1));
        EXPECT_EQ(asked(), ++questions);
    }
}

// Once the page has loaded, the outage is over: the next one starts again at the first wait. Three
// outages in one run, each answered by the first question, five seconds after its page failed.
TEST_F(LoadErrorProbeTest, EachOutageAfterThePageLoadedStartsAgainAtTheFirstWait) {
    ASSERT_TRUE(start_main_entry(app(), MainWindowStart::Shown).has_value());
    for (std::size_t outage = 1; outage <= 3; ++outage) {
        SCOPED_TRACE("outage " + std::to_string(outage));
        m_answers = false;
        ASSERT_TRUE(backend().trigger_load_failure("main", service_page("/today"), "Connection refused"));
        ASSERT_TRUE(m_clock->wait_for_sleepers(1, std::chrono::milliseconds(10000)));
        EXPECT_EQ(probe_wait("main"), fw::Duration(std::chrono::seconds(5)));
        const std::size_t loads = navigations("main").size();
        advance_within(std::chrono::milliseconds(4999));
        m_answers = true;
        advance(std::chrono::milliseconds(1));
        ASSERT_EQ(asked(), outage) << "the service was not asked within the first wait";
        settle_answered_probe();
        ASSERT_EQ(navigations("main").size(), loads + 1);
        ASSERT_EQ(navigations("main").back(), service_page("/today").href());
    }
}

// A window that leaves the error page (a retry that loaded) ends its probe without a question.
TEST_F(LoadErrorProbeTest, AWindowThatLeftTheErrorPageIsNotProbed) {
    ASSERT_TRUE(start_main_entry(app(), MainWindowStart::Shown).has_value());
    ASSERT_TRUE(backend().trigger_load_failure("main", service_page("/today"), "Connection refused"));
    ASSERT_TRUE(m_clock->wait_for_sleepers(1, std::chrono::milliseconds(10000)));
    ASSERT_TRUE(backend().trigger_network_available());
    m_clock->advance(std::chrono::seconds(5));
    EXPECT_TRUE(test::poll_until([&] { return app().runtime().wait_idle(std::chrono::milliseconds(0)); },
                                 std::chrono::seconds(10), std::chrono::milliseconds(1)));
}

TEST_F(LoadErrorPageTest, OtherFailuresKeepTheEnginesHandling) {
    ASSERT_TRUE(start_main_entry(app(), MainWindowStart::Shown).has_value());
    const std::string local = desktop::local_origin() + "/today";
    for (const std::string& url :
         {std::string("https://elsewhere.test/"), local, std::string("http://127.0.0.1:3000/today")}) {
        SCOPED_TRACE(url);
        ASSERT_TRUE(backend().trigger_load_failure("main", url_of(url), "Connection refused"));
    }
    EXPECT_TRUE(navigations("main").empty());
}

}  // namespace
}  // namespace korvane::shell
