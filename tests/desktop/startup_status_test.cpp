/*
 * Runs the start-up state in a headless app and checks what it reports: the status answer, the
 * fallback rule, and which window passes as the migration control caller. The fixture hands one
 * manual clock both to the state and to the app, so the tests age a status by advancing that clock
 * instead of sleeping. The helpers write the phase and the flag straight into the state under
 * their locks, and the tests read them back through startup_status_answer and
 * legacy_fallback_allowed. Poisoned locks and an unreadable page address cover the refusals.
 */
#include "desktop/startup_status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "desktop/startup_phase.h"
#include "desktop/startup_state.h"
#include "framework/app.h"
#include "framework/clock.h"
#include "framework/headless/headless_app.h"
#include "support/test_values.h"

namespace korvane::desktop {
namespace {

using namespace std::chrono_literals;
using test::poison;
using test::url_of;

// The start-up state alone, on a manual clock that the stall rule is measured with.
class StartupStatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_clock = std::make_shared<fw::ManualClock>();
        fw::Builder builder;
        // The first status ages from this reading, so it has to come from the clock that is also
        // given to the app.
        builder.manage(std::make_unique<DesktopStartupState>(m_clock->now()));
        headless::HeadlessOptions options;
        options.clock = m_clock;
        auto harness = headless::HeadlessApp::start(std::move(builder), std::move(options));
        // A fatal failure in SetUp keeps the test body from running, so the accessors below can
        // dereference m_harness unchecked.
        ASSERT_TRUE(harness.has_value()) << harness.error();
        m_harness = std::move(*harness);
    }

    fw::App& app() { return m_harness->app(); }
    headless::HeadlessBackend& backend() { return m_harness->backend(); }
    DesktopStartupState& startup_state() { return *app().state<DesktopStartupState>(); }

    // An ASSERT leaves this helper alone: the failure is recorded, but the calling test goes on.
    void set_phase(StartupPhase phase) {
        ASSERT_TRUE(
            startup_state().phase.with_lock([&](StartupPhase& stored) { stored = phase; }).has_value());
    }
    void allow_fallback(bool allowed) {
        ASSERT_TRUE(
            startup_state()
                .startup_status.with_lock([&](StartupStatus& status) { status.fallback_allowed = allowed; })
                .has_value());
    }

    fw::WindowHandle open_window(const std::string& label, const Url& page) {
        return test::open_test_window(app(), label, page);
    }

    // ASSERT macros need a void function, so a refusal is thrown and GoogleTest reports it. A test
    // that expects the refusal calls startup_status_answer itself.
    Json status() {
        Result<Json> answer = startup_status_answer(app());
        if (!answer) throw std::runtime_error("status refused: " + answer.error());
        return *answer;
    }

    std::shared_ptr<fw::ManualClock> m_clock;
    std::unique_ptr<headless::HeadlessApp> m_harness;
};

TEST_F(StartupStatusTest, ControlCallerIsTheControlWindowOnExactlyTheControlPage) {
    const std::string page(kMigrationControlPageUrl);
    // 17 characters of scheme, 3 of "://", 9 of host and 11 of path; the variants below are
    // written out by hand against this address.
    ASSERT_EQ(page.size(), 40u);
    struct Case {
        const char* label;
        std::string url;
        bool accepted;
    };
    // Each refused address of the control window differs from the page in one place. Even a bare
    // "?" or "#" is refused, so an empty query or fragment must not be dropped before comparing.
    const Case cases[] = {
        {"offline-migration-control", page, true},
        {"offline-migration-control", page + "?retry=1", false},
        {"offline-migration-control", page + "?", false},
        {"offline-migration-control", page + "#", false},
        {"offline-migration-control", "korvane-migration://localhost/index.html/", false},
        {"offline-migration-control", "korvane-migration://localhost/", false},
        {"offline-migration-control", "korvane-migration://localhost:80/index.html", false},
        {"offline-migration-control", "korvane-start://localhost/index.html", false},
        {"offline-migration-source", page, false},
        {"main", page, false},
    };
    std::map<std::string, fw::WindowHandle> windows;
    for (const char* label : {"offline-migration-control", "offline-migration-source", "main"})
        windows.emplace(label, open_window(label, url_of(page)));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " " + c.url);
        // The window was opened on the accepted page, so a refusal shows that the check reads the
        // current address.
        ASSERT_TRUE(backend().set_page_url(c.label, url_of(c.url)));
        Result<void> checked = check_migration_control_caller(windows.at(c.label));
        if (c.accepted) {
            EXPECT_TRUE(checked.has_value());
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error(), "DESKTOP_CALLER_DENIED");
        }
    }

    // The right window whose page cannot be read is refused as well.
    const fw::WindowHandle& control = windows.at("offline-migration-control");
    // The loop left this window on a refused address. Accepting it first ties the refusal below to
    // the unreadable page.
    ASSERT_TRUE(backend().set_page_url("offline-migration-control", url_of(page)));
    ASSERT_TRUE(check_migration_control_caller(control).has_value());
    ASSERT_TRUE(backend().set_page_url_unreadable("offline-migration-control", "unreadable"));
    Result<void> unreadable = check_migration_control_caller(control);
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error(), "DESKTOP_CALLER_DENIED");
}

TEST_F(StartupStatusTest, StatusStallsAfterTwentyWholeSecondsUntilItIsSetAgain) {
    EXPECT_EQ(status().dump(), R"({"message":"正在准备本机入口…","stalled":false,"canContinue":false})");
    m_clock->advance(19s);
    EXPECT_FALSE(status()["stalled"].get<bool>());
    // 19 + 1 = 20 s: the limit itself already counts as stalled.
    m_clock->advance(1s);
    EXPECT_TRUE(status()["stalled"].get<bool>());

    set_startup_status(app(), "正在保存已有文件…");
    EXPECT_EQ(status().dump(), R"({"message":"正在保存已有文件…","stalled":false,"canContinue":false})");
    // 19.9 s after the new status is still 19 whole seconds; rounding to the nearest second would
    // stall here.
    m_clock->advance(19900ms);
    EXPECT_FALSE(status()["stalled"].get<bool>());
    m_clock->advance(100ms);
    EXPECT_TRUE(status()["stalled"].get<bool>());
}

TEST_F(StartupStatusTest, FallingBackNeedsTheFlagAndColdStart) {
    struct Case {
        StartupPhase phase;
        bool flag;
        bool allowed;
    };
    const Case cases[] = {
        {StartupPhase::ColdStart, false, false},     {StartupPhase::ColdStart, true, true},
        {StartupPhase::RemoteEntry, true, false},    {StartupPhase::LocalEntry, true, false},
        {StartupPhase::IdentityLocked, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.phase) * 10 + c.flag);
        set_phase(c.phase);
        allow_fallback(c.flag);
        EXPECT_EQ(legacy_fallback_allowed(app()), c.allowed);
        // The page's canContinue must agree with the rule the program itself applies.
        EXPECT_EQ(status()["canContinue"].get<bool>(), c.allowed);
    }

    // A poisoned phase reads as cold start, so only the flag decides.
    poison(startup_state().phase);
    // The loop ended on IdentityLocked with the flag set, so a read of the stored phase would
    // refuse here.
    EXPECT_TRUE(legacy_fallback_allowed(app()));
}

TEST_F(StartupStatusTest, PoisonedStatusRefusesFallingBackAndIgnoresWrites) {
    allow_fallback(true);
    // The flag was set to true beforehand, so the refusal comes from the poisoned lock: unlike the
    // phase, an unreadable flag counts as not allowed.
    poison(startup_state().startup_status);
    EXPECT_FALSE(legacy_fallback_allowed(app()));
    set_startup_status(app(), "正在保存已有文件…");  // silently nothing
    Result<Json> answer = startup_status_answer(app());
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "DESKTOP_STATE_UNAVAILABLE");
}

}  // namespace
}  // namespace korvane::desktop
