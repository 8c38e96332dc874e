// The quick-add window and the tray panel on the headless backend: window attributes, placement on
// the monitor under the cursor, sessions, hiding on focus loss, routes and the 300 ms reopen guard.
#include <gtest/gtest.h>

#include <algorithm>

#include "popover_fixture.h"
#include "shell/main_window.h"
#include "shell/popovers.h"

namespace korvane::shell {
namespace {

using namespace std::chrono_literals;
using testing::make_monitor;
using testing::service_page;

// These tests show, hide and toggle the quick-add window and the tray panel on the loop thread and
// read the results from the backend's window states, operation records and diagnostic lines. Each
// showing takes a number from a shared session record, and a hide request may name that number so
// that it cannot close a later showing. Losing the focus hides a window but leaves its session,
// whereas an explicit hide of the active window ends it. The manual clock drives the reopen guard
// of the tray panel, and the last test checks the session record alone.
class PopoverWindowsTest : public testing::PopoverTest {
protected:
    // The base class has to start the application before a window can be built on it. A test that
    // calls start() again loses this main window and must open it anew.
    void SetUp() override {
        PopoverTest::SetUp();
        open_window_for_emits();
    }
    // A main window on the service's page, so that application-wide events have a second receiver.
    void open_window_for_emits() {
        ASSERT_TRUE(
            fw::WindowBuilder(app(), "main", fw::WebviewUrl::external(service_page())).build().has_value());
    }
    void show_quick_add_now() {
        on_loop([&] { show_quick_add(app()); });
    }
    void toggle_tray(TrayToggleSource source) {
        on_loop([&] { toggle_tray_window(app(), source); });
    }
    // A window that was never built counts as not visible, so callers need no separate check for
    // it.
    bool visible(const std::string& label) {
        std::optional<headless::WindowState> window = backend().window(label);
        return window && window->visible;
    }
    Json quick_add_session_answer() {
        headless::Answer answer = call("main", service_page(), "get_quick_add_session");
        EXPECT_TRUE(answer.ok()) << answer.error_text();
        // The session command answers null when there is no session, so a failed call returns a
        // text instead and cannot pass for that answer.
        return answer.ok() ? answer.value() : Json("failed");
    }
};

TEST_F(PopoverWindowsTest, QuickAddIsBuiltAsAFloatingWindowOnItsPage) {
    show_quick_add_now();
    std::optional<headless::WindowState> window = backend().window("quick-add");
    ASSERT_TRUE(window.has_value());
    const fw::WindowConfig& attributes = window->attributes;
    EXPECT_EQ(attributes.title, "Korvane");
    EXPECT_EQ(attributes.width, 880);
    EXPECT_EQ(attributes.height, 720);
    EXPECT_FALSE(attributes.decorations);
    EXPECT_FALSE(attributes.resizable);
    EXPECT_TRUE(attributes.always_on_top);
    EXPECT_TRUE(attributes.skip_taskbar);
    // The window is built hidden and without focus, and only the showing that follows makes it
    // visible and focused. That is why these attributes differ from the window's state checked
    // further down.
    EXPECT_FALSE(attributes.visible);
    EXPECT_FALSE(attributes.focused);
    EXPECT_TRUE(attributes.transparent);
    EXPECT_FALSE(attributes.shadow);
    ASSERT_TRUE(window->url.has_value());
    EXPECT_EQ(window->url->href(), service_page("/desktop/quick-add").href());
    ASSERT_EQ(window->scripts.size(), 1u);
    EXPECT_NE(window->scripts[0].source.find("data-desktop-version"), std::string::npos);
    EXPECT_TRUE(window->visible);
    EXPECT_TRUE(window->focused);
    // Without a compositor only its card shows; the tray panel shows whole.
    const std::vector<fw::WindowSpec> built = backend().built_windows();
    // Guards the back() calls below, which need a list that is not empty.
    ASSERT_FALSE(built.empty());
    EXPECT_EQ(built.back().opaque_shape_selector, "[role=\"dialog\"]");
    on_loop([&] { toggle_tray_window(app(), TrayToggleSource::Keyboard); });
    EXPECT_EQ(backend().built_windows().back().attributes.label, "tray");
    EXPECT_EQ(backend().built_windows().back().opaque_shape_selector, "");
}

TEST_F(PopoverWindowsTest, QuickAddOpensOnTheMonitorUnderTheCursorAndTellsEveryPage) {
    // The cursor is in physical pixels, the expected position in logical ones. In the second case
    // the monitor's logical origin is 1920 / 1.25 = 1536, which leads to x = 1536 + (2048 - 880) /
    // 2 = 2120. In the third case no monitor contains the cursor, so the primary one, 1920 by 1080
    // after scaling, gives 520, 180.
    static const struct {
        const char* name;
        std::vector<fw::Monitor> monitors;
        fw::PhysicalPosition<double> cursor;
        fw::LogicalPosition expected;
    } cases[] = {
        {"one monitor at scale 1",
         {make_monitor(0, 0, 1920, 1080, 0, 0, 1920, 1040)},
         {100, 100},
         {520, 180}},
        {"second monitor at scale 1.25",
         {make_monitor(0, 0, 1920, 1080, 0, 0, 1920, 1040, 1.25),
          make_monitor(1920, 0, 2560, 1440, 1920, 0, 2560, 1400, 1.25)},
         {2000, 100},
         {2120, 216}},
        {"cursor outside every monitor: primary",
         {make_monitor(0, 0, 3840, 2160, 0, 0, 3840, 2080, 2.0)},
         {-500, -500},
         {520, 180}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh application for each case makes the showing build its window anew and leaves no
        // operations or events from the case before.
        start(c.monitors);
        open_window_for_emits();
        backend().set_cursor(c.cursor);
        show_quick_add_now();
        EXPECT_EQ(logical_position("quick-add"), c.expected);

        std::vector<std::string> ops;
        for (const headless::WindowOpRecord& op : backend().window_ops()) {
            if (op.label == "quick-add") ops.push_back(op.op);
        }
        // The order is part of the check: the window is placed before it is shown, placed once
        // more afterwards, and takes the focus last.
        EXPECT_EQ(ops, (std::vector<std::string>{"set_position", "show", "set_position", "set_focus"}));
        std::vector<std::string> shown_to;
        for (const headless::EmitRecord& emit : backend().emits()) {
            if (emit.event == "quick-add:shown" && emit.payload.is_null()) shown_to.push_back(emit.label);
        }
        std::sort(shown_to.begin(), shown_to.end());
        // Sorting makes the order of delivery irrelevant, but a page that got the event twice
        // would still fail the comparison.
        EXPECT_EQ(shown_to, (std::vector<std::string>{"main", "quick-add"}));
    }
}

TEST_F(PopoverWindowsTest, SessionsEndOnlyForTheCurrentShowingOfTheFocusedWindow) {
    show_quick_add_now();
    EXPECT_EQ(quick_add_session_answer(), Json(1));
    // A second showing moves it to the cursor's monitor, focuses it and takes a new number.
    backend().set_cursor({10, 10});
    show_quick_add_now();
    EXPECT_EQ(quick_add_session_answer(), Json(2));

    // An older number, or no focus, changes nothing.
    EXPECT_TRUE(
        call("quick-add", service_page("/desktop/quick-add"), "hide_quick_add", R"({"session":1})").ok());
    EXPECT_TRUE(visible("quick-add"));
    EXPECT_EQ(quick_add_session_answer(), Json(2));

    // The current number on an active window both hides it and ends the session, so the next
    // question for the session is answered with null.
    headless::Answer hidden =
        call("quick-add", service_page("/desktop/quick-add"), "hide_quick_add", R"({"session":2})");
    ASSERT_TRUE(hidden.ok());
    EXPECT_EQ(hidden.result, "null");
    EXPECT_FALSE(visible("quick-add"));
    EXPECT_EQ(quick_add_session_answer(), Json());

    // Hiding a hidden window is still answered with null.
    EXPECT_EQ(call("main", service_page(), "hide_quick_add").result, "null");
}

TEST_F(PopoverWindowsTest, FocusLossHidesButKeepsTheSession) {
    show_quick_add_now();
    // The number stays on record because this path only hides the window, unlike a hide request
    // that names the current session.
    ASSERT_TRUE(backend().trigger_focus("quick-add", false));
    EXPECT_FALSE(visible("quick-add"));
    EXPECT_EQ(quick_add_session_answer(), Json(1));
    // Not visible, so not active: naming the session hides nothing and ends nothing.
    EXPECT_TRUE(call("main", service_page(), "hide_quick_add", R"({"session":1})").ok());
    EXPECT_EQ(quick_add_session_answer(), Json(1));
}

TEST_F(PopoverWindowsTest, HideWhileTheWindowStateCannotBeReadChangesNothing) {
    show_quick_add_now();
    // A failed visibility or focus query counts as "not active".
    backend().fail(headless::Op::QueryState, "no answer", "quick-add");
    // The request names no session, so a number that does not match cannot be the reason why the
    // window stays.
    EXPECT_TRUE(call("main", service_page(), "hide_quick_add").ok());
    // Lifted before the checks, so that they are not answered by the simulated failure.
    backend().clear_failures();
    EXPECT_TRUE(visible("quick-add"));
    EXPECT_EQ(quick_add_session_answer(), Json(1));
}

TEST_F(PopoverWindowsTest, ShowingSendsAWindowThatLeftItsPathBack) {
    show_quick_add_now();
    // Only the path decides: ?draft=1 on the quick-add page is left alone, so the page is not
    // reloaded. A URL that cannot be read is treated as having left the path.
    static const struct {
        const char* name;
        std::optional<Url> page;  // none: the URL cannot be read
        bool navigates;
    } cases[] = {
        {"another path of the planner", service_page("/today"), true},
        {"same path with a query", service_page("/desktop/quick-add?draft=1"), false},
        {"unreadable page", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.page) {
            ASSERT_TRUE(backend().set_page_url("quick-add", *c.page));
        } else {
            ASSERT_TRUE(backend().set_page_url_unreadable("quick-add", "gone"));
        }
        // The same window serves all cases and its navigation list keeps growing, so each case
        // compares against its own starting length.
        const std::size_t before = backend().window("quick-add")->navigations.size();
        show_quick_add_now();
        const std::vector<std::string> navigations = backend().window("quick-add")->navigations;
        if (c.navigates) {
            // Exactly one navigation is expected; a showing that sent the window back twice would
            // fail here.
            ASSERT_EQ(navigations.size(), before + 1);
            EXPECT_EQ(navigations.back(), service_page("/desktop/quick-add").href());
        } else {
            EXPECT_EQ(navigations.size(), before);
        }
    }
}

TEST_F(PopoverWindowsTest, ColdStartGateOrBuildFailureOpensNothingButTakesANumber) {
    ScopedDiagCapture diagnostics;
    // The failure is limited to the quick-add label, so the main window is not affected.
    backend().fail(headless::Op::BuildWindow, "no display", "quick-add");
    show_quick_add_now();
    EXPECT_FALSE(backend().window("quick-add").has_value());
    ASSERT_FALSE(diagnostics.lines().empty());
    // A result of 0 from rfind with start 0 means that the line begins with this prefix.
    EXPECT_EQ(diagnostics.lines().back().rfind("创建子窗口 quick-add 失败: ", 0), 0u)
        << diagnostics.lines().back();
    EXPECT_NE(diagnostics.lines().back().find("no display"), std::string::npos);
    // The number is taken before the window is built, so the session is on record although no
    // window came of it.
    EXPECT_EQ(quick_add_session_answer(), Json(1));
}

TEST_F(PopoverWindowsTest, TrayPanelOpensAtTheClickPointAndWritesItsLine) {
    ScopedDiagCapture diagnostics;
    backend().set_cursor({1800, 1060});
    toggle_tray(TrayToggleSource::Click);
    std::optional<headless::WindowState> window = backend().window("tray");
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->attributes.width, 370);
    EXPECT_EQ(window->attributes.height, 700);
    EXPECT_EQ(window->url->href(), service_page("/desktop/tray").href());
    // Centred on the click the panel would start at 1800 - 370 / 2 = 1615, which is clamped to
    // 1920 - 370 = 1550. Its top is clamped to 1040 - 700 = 340.
    EXPECT_EQ(logical_position("tray"), (fw::LogicalPosition{1550, 340}));
    EXPECT_TRUE(window->visible);
    // Comparing the whole list also shows that one toggle writes a single line.
    EXPECT_EQ(diagnostics.lines(),
              (std::vector<std::string>{
                  "[tray] from_keyboard=false anchor=Some((1800.0, 1060.0)) target=(1550,340) "
                  "monitor=(0,0,1920) menu_bar_bottom=25"}));
    // Two layers are checked: whether the lock could be taken, and whether a click point has been
    // stored behind it.
    auto stored = shell_state().tray_click_position.with_lock([](auto& point) { return point; });
    ASSERT_TRUE(stored && stored->has_value());
    EXPECT_EQ((*stored)->x, 1800);
}

TEST_F(PopoverWindowsTest, TrayShortcutBeforeAnyClickUsesTheCornerOfTheMonitorUnderTheCursor) {
    ScopedDiagCapture diagnostics;
    backend().set_cursor({300, 300});
    toggle_tray(TrayToggleSource::Keyboard);
    // Without a stored click there is no anchor. The cursor at 300, 300 only selects the monitor,
    // and the panel goes to the bottom right corner of its work area: 1920 - 370 = 1550 and 1040 -
    // 700 = 340.
    EXPECT_EQ(logical_position("tray"), (fw::LogicalPosition{1550, 340}));
    ASSERT_EQ(diagnostics.lines().size(), 1u);
    EXPECT_NE(diagnostics.lines()[0].find("from_keyboard=true anchor=None target=(1550,340)"),
              std::string::npos);
}

TEST_F(PopoverWindowsTest, ClickRightAfterTheFocusLossDoesNotReopenThePanel) {
    backend().set_cursor({1800, 1060});
    toggle_tray(TrayToggleSource::Click);
    // On a real desktop a click on the tray icon first takes the focus from the open panel, which
    // hides it. The toggle from that same click must then not open it again.
    ASSERT_TRUE(backend().trigger_focus("tray", false));
    ASSERT_FALSE(visible("tray"));

    // 120 ms after the focus loss lies within the 300 ms guard, so the click is ignored.
    m_clock->advance(120ms);
    toggle_tray(TrayToggleSource::Click);
    EXPECT_FALSE(visible("tray"));
    // The shortcut is not the click that took the focus: it opens at any time.
    toggle_tray(TrayToggleSource::Keyboard);
    EXPECT_TRUE(visible("tray"));
    // A second focus loss starts the guard afresh, counted from the current clock time.
    ASSERT_TRUE(backend().trigger_focus("tray", false));

    // 350 ms is past the guard, so this click counts as a new one and opens the panel.
    m_clock->advance(350ms);
    toggle_tray(TrayToggleSource::Click);
    EXPECT_TRUE(visible("tray"));
}

TEST_F(PopoverWindowsTest, TogglingAVisibleFocusedPanelHidesItAndEndsItsSession) {
    toggle_tray(TrayToggleSource::Click);
    ASSERT_TRUE(visible("tray"));
    // The panel is visible and focused after the first toggle, so the second one takes the hiding
    // branch.
    toggle_tray(TrayToggleSource::Click);
    EXPECT_FALSE(visible("tray"));
    // The entries are copied out under the lock, so the check below works on a snapshot.
    auto entries = shell_state().popover_sessions.with_lock([](PopoverSessions& s) { return s.entries; });
    ASSERT_TRUE(entries.has_value());
    // The entry is gone, in contrast to a focus loss, which leaves it in place.
    EXPECT_EQ(entries->count("tray"), 0u);
}

TEST_F(PopoverWindowsTest, RequestsFromOtherThreadsRunOnTheLoop) {
    request_show_quick_add(app());
    request_tray_toggle(app(), TrayToggleSource::Keyboard);
    // The empty task works as a barrier: once it has run, the requests queued ahead of it have run
    // too.
    on_loop([] {});  // the requests were queued before this
    EXPECT_TRUE(visible("quick-add"));
    EXPECT_TRUE(visible("tray"));
    hide_floating_window(app(), "tray", std::nullopt);
    // The hide request is queued as well, so a second barrier is needed before its effect can be
    // read.
    on_loop([] {});
    EXPECT_FALSE(visible("tray"));
}

TEST_F(PopoverWindowsTest, RequestsThatCannotBeHandedOverWriteTheirLine) {
    // A copy of the application outlives the loop, as a worker's copy would.
    fw::App late = app();
    // Only the loop is stopped. The harness object stays, and each request below finds no loop to
    // take its work.
    m_harness->stop();
    // Each request has its own prefix, and the reason that follows it is the same for all three.
    static const struct {
        const char* prefix;
        std::function<void(const fw::App&)> request;
    } cases[] = {
        {"显示快速添加失败: ", [](const fw::App& a) { request_show_quick_add(a); }},
        {"显示托盘窗口失败: ", [](const fw::App& a) { request_tray_toggle(a, TrayToggleSource::Click); }},
        {"关闭浮窗失败: ", [](const fw::App& a) { hide_floating_window(a, "quick-add", std::nullopt); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        // A new capture for each case keeps the line of the previous request out of the
        // comparison.
        ScopedDiagCapture diagnostics;
        c.request(late);
        EXPECT_EQ(diagnostics.lines(),
                  (std::vector<std::string>{std::string(c.prefix) + "the event loop is not running"}));
    }
}

TEST(PopoverSessionsRecord, NumbersGrowAcrossLabelsAndEndOnlyWhenActive) {
    PopoverSessions sessions;
    EXPECT_EQ(record_popover_session(sessions, "quick-add"), 1u);
    EXPECT_EQ(record_popover_session(sessions, "tray"), 2u);
    // All labels share one counter, and a second showing replaces the label's number, so quick-add
    // now holds 3 and no longer 1.
    EXPECT_EQ(record_popover_session(sessions, "quick-add"), 3u);
    // Each refusal has a different cause: the number 1 is outdated, the window is not active
    // although 3 is current, and main has no session at all.
    EXPECT_FALSE(end_popover_session(sessions, "quick-add", 1, PopoverActivity::Active));
    EXPECT_FALSE(end_popover_session(sessions, "quick-add", 3, PopoverActivity::Inactive));
    EXPECT_FALSE(end_popover_session(sessions, "main", std::nullopt, PopoverActivity::Active));
    EXPECT_TRUE(end_popover_session(sessions, "quick-add", 3, PopoverActivity::Active));
    // Without a number, whatever session the label currently holds is ended.
    EXPECT_TRUE(end_popover_session(sessions, "tray", std::nullopt, PopoverActivity::Active));
    EXPECT_TRUE(sessions.entries.empty());
    // The counter goes on after the last entry is removed, so a late request that still names 2
    // cannot match a new showing of the tray.
    EXPECT_EQ(record_popover_session(sessions, "tray"), 4u);
}

}  // namespace
}  // namespace korvane::shell
