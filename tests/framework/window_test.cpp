// Windows: the registry by label, deferred destruction, close handling, emits per label, hand-overs
// for a window's page, failure injection, and the exit when the last window goes.
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "fixture.h"

namespace korvane::fw {
namespace {

using headless::Op;
using testing::start_with_main;
using testing::url_of;

// Hands back a builder, not a window: nothing is registered until the caller runs build(), and a
// test can still add settings before that. The page path follows the label, so "tray" opens
// /desktop/tray.
WindowBuilder popover(App& app, const std::string& label) {
    return WindowBuilder(app, label, WebviewUrl::app("/desktop/" + label))
        .inner_size(400, 300)
        .visible(false)
        .decorations(false)
        .skip_taskbar(true);
}

TEST(Windows, LabelsAreUniqueAndBuildersReachTheBackend) {
    auto harness = start_with_main(Builder());
    ASSERT_TRUE(harness);
    App app = harness->app();

    // The harness has already opened "main", so this build must fail on the label alone.
    auto duplicate = WindowBuilder(app, "main", WebviewUrl::app("/x")).build();
    ASSERT_FALSE(duplicate.has_value());
    EXPECT_EQ(duplicate.error(), "a window with the label `main` already exists");

    auto built = popover(app, "quick-add").initialization_script("marker()").build();
    ASSERT_TRUE(built.has_value()) << built.error();
    auto state = harness->backend().window("quick-add");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->url->href(), "korvane://localhost/desktop/quick-add");
    EXPECT_FALSE(state->visible);
    EXPECT_FALSE(state->attributes.decorations);
    EXPECT_TRUE(state->attributes.skip_taskbar);
    // The builder takes logical pixels and the state holds physical ones; they are equal here
    // because the default monitor has scale 1.
    EXPECT_EQ(state->size, (PhysicalSize<uint32_t>{400, 300}));
    ASSERT_EQ(state->scripts.size(), 1u);
    // The script must not run in frames embedded in the page.
    EXPECT_EQ(state->scripts[0].frames, ScriptFrames::TopFrameOnly);
    ASSERT_TRUE(app.get_webview_window("quick-add"));
    EXPECT_FALSE(app.get_webview_window("tray"));

    // An app path must stay on the app's own origin.
    EXPECT_FALSE(WindowBuilder(app, "evil", WebviewUrl::app("//other.example/x")).build().has_value());
}

TEST(Windows, DestroyIsDeferredAndTheHandleFailsAfterwards) {
    auto harness = start_with_main(Builder());
    ASSERT_TRUE(harness);
    App app = harness->app();
    ASSERT_TRUE(popover(app, "tray").build());
    WindowHandle tray = *app.get_webview_window("tray");
    std::vector<WindowEventKind> events;
    tray.on_window_event([&](const WindowHandle&, const WindowEvent& e) { events.push_back(e.kind()); });

    // The lambda occupies the loop, so the destruction that destroy() posts cannot run before it
    // returns. That makes the window reliably alive at the second statement. A failed ASSERT_TRUE
    // leaves only the lambda, and the flag then stays false and fails the check below.
    bool alive_right_after = false;
    app.invoke_on_main([&] {
        ASSERT_TRUE(tray.destroy());
        alive_right_after = tray.is_alive() && harness->backend().window("tray").has_value();
    });
    EXPECT_TRUE(alive_right_after);
    app.invoke_on_main([] {});  // the posted destruction has run
    EXPECT_FALSE(tray.is_alive());
    EXPECT_FALSE(app.get_webview_window("tray"));
    // Destroying skips the close request: a listener sees Destroyed once and gets no chance to
    // prevent it.
    EXPECT_EQ(events, (std::vector<WindowEventKind>{WindowEventKind::Destroyed}));
    // The handle outlives its window, and calls on it must come back as errors.
    EXPECT_EQ(tray.show().error(), "window not found");
    EXPECT_EQ(tray.destroy().error(), "window not found");
    // The label is free again.
    EXPECT_TRUE(popover(app, "tray").build());
}

// A hand-over for a page goes through its window (the headless one has no rule of its own: nobody
// presses anything there) and ends with it; the native side's own needs no window, and the form with a
// callback is answered once.
TEST(Windows, APagesHandOverGoesThroughItsWindowAndEndsWithIt) {
    auto harness = start_with_main(Builder());
    ASSERT_TRUE(harness);
    App app = harness->app();
    ASSERT_TRUE(popover(app, "tray").build());
    WindowHandle tray = *app.get_webview_window("tray");
    // Makes one hand-over of each kind in a fixed order: URL, path, reveal. The name goes into
    // each target, so the lists checked at the end show which round got through.
    const auto hand_overs = [&](const std::string& name) -> std::vector<Result<void>> {
        return {app.open_url("https://example.com/" + name, tray),
                app.open_path("/tmp/" + name + ".txt", tray), app.reveal_item_in_dir("/tmp/" + name, tray)};
    };
    for (const Result<void>& outcome : hand_overs("page"))
        EXPECT_TRUE(outcome) << outcome.error();
    app.invoke_on_main([&] { ASSERT_TRUE(tray.destroy()); });
    app.invoke_on_main([] {});  // the posted destruction has run
    for (const Result<void>& outcome : hand_overs("gone"))
        EXPECT_EQ(outcome.error(), "window not found");
    // A promise can be set only once; a second answer would throw std::future_error inside the
    // callback.
    std::promise<Result<void>> answered;
    app.open_url("https://example.com/native", [&](Result<void> outcome) { answered.set_value(outcome); });
    EXPECT_TRUE(answered.get_future().get());

    // The "gone" round must leave no trace: a refused hand-over never reaches the backend. The
    // native call adds a URL only, so the other two lists hold just the "page" entry.
    EXPECT_EQ(harness->backend().opened_urls(),
              (std::vector<std::string>{"https://example.com/page", "https://example.com/native"}));
    EXPECT_EQ(harness->backend().opened_paths(), std::vector<std::string>{"/tmp/page.txt"});
    EXPECT_EQ(harness->backend().revealed_paths(), std::vector<std::string>{"/tmp/page"});
}

TEST(Windows, ThePageUrlIsReadWithoutWaitingForABusyMainThread) {
    auto harness = start_with_main(Builder());
    ASSERT_TRUE(harness);
    App app = harness->app();
    WindowHandle main = *app.get_webview_window("main");

    // The main thread is held; a read that had to go through it would not come back until released.
    std::promise<void> release;
    // Tells the test that the loop has really entered the blocking task. Without it the read could
    // finish before the loop was held, and the test would prove nothing.
    std::promise<void> holding;
    app.post([&] {
        holding.set_value();
        release.get_future().wait();
    });
    holding.get_future().wait();
    // The read needs a thread of its own, so that this one can give up after ten seconds and free
    // the loop.
    auto read = std::async(std::launch::async, [&] { return main.url(); });
    // The answer is kept and the loop released before anything is asserted. An ASSERT that
    // returned earlier would leave the loop blocked, and the future's destructor would then wait
    // for a read that may depend on it.
    const bool answered = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    release.set_value();
    ASSERT_TRUE(answered);
    Result<Url> url = read.get();
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->href(), "https://app.example/today");

    // It follows the page, and a destroyed window has none.
    ASSERT_TRUE(harness->backend().set_page_url("main", url_of("https://app.example/later")));
    // The address is not fixed when the window is built: the same handle reports the new page.
    EXPECT_EQ(main.url()->href(), "https://app.example/later");
    ASSERT_TRUE(popover(app, "tray").build());
    WindowHandle tray = *app.get_webview_window("tray");
    app.invoke_on_main([&] { ASSERT_TRUE(tray.destroy()); });
    app.invoke_on_main([] {});
    EXPECT_EQ(tray.url().error(), "window not found");
}

TEST(Windows, ClosePreventedKeepsTheWindowAndOtherwiseDestroysIt) {
    auto harness = start_with_main(Builder());
    ASSERT_TRUE(harness);
    App app = harness->app();
    ASSERT_TRUE(popover(app, "desktop-login").build());
    WindowHandle main = *app.get_webview_window("main");
    // The listener decides while the event is being delivered: with prevent_close() called, the
    // window survives the request and is merely hidden.
    main.on_window_event([](const WindowHandle& window, const WindowEvent& e) {
        if (e.kind() == WindowEventKind::CloseRequested) {
            e.prevent_close();
            (void)window.hide();  // as the shell does: closing the main window hides it
        }
    });
    ASSERT_TRUE(harness->backend().trigger_close("main"));
    ASSERT_TRUE(main.is_alive());
    EXPECT_FALSE(*main.is_visible());

    // No listener objects here, so the request ends in destruction. Unlike after destroy(), no
    // barrier is needed: the lookup right after close() already finds nothing.
    ASSERT_TRUE(app.get_webview_window("desktop-login")->close());
    EXPECT_FALSE(app.get_webview_window("desktop-login"));
    // The hidden main window still counts as a window, so the loop goes on.
    EXPECT_FALSE(harness->loop_ended());
}

TEST(Windows, EmitsReachEveryWindowOrOneLabelAndBadNamesAreRefused) {
    auto harness = start_with_main(Builder());
    ASSERT_TRUE(harness);
    App app = harness->app();
    ASSERT_TRUE(popover(app, "tray").build());

    // emit on the app goes to every window, emit_to to one label, and emit on a handle to that
    // handle's window only. Both windows therefore end up with two events: the shared one first,
    // then their own.
    ASSERT_TRUE(app.emit("desktop:identity-revoked", Json{{"epoch", 1}}));
    ASSERT_TRUE(app.emit_to("main", "desktop:login-preparation", nullptr));
    ASSERT_TRUE(app.get_webview_window("tray")->emit("quick-add:shown", "\xff"));  // bad UTF-8 replaced
    EXPECT_TRUE(app.emit_to("nobody", "x", nullptr));                              // no such window: nothing
    EXPECT_EQ(app.emit("bad name", nullptr).error(), "invalid event name");
    EXPECT_EQ(app.emit("x');alert(1);('", nullptr).error(), "invalid event name");

    auto to_main = harness->backend().emits_to("main");
    // The count also shows that the two refused names and the emit to "nobody" delivered nothing
    // here.
    ASSERT_EQ(to_main.size(), 2u);
    EXPECT_EQ(to_main[0].event, "desktop:identity-revoked");
    EXPECT_EQ(to_main[0].payload, (Json{{"epoch", 1}}));
    EXPECT_EQ(to_main[1].event, "desktop:login-preparation");
    EXPECT_TRUE(to_main[1].payload.is_null());
    auto to_tray = harness->backend().emits_to("tray");
    ASSERT_EQ(to_tray.size(), 2u);
    // These three bytes are U+FFFD in UTF-8, the replacement character that took the place of the
    // single bad byte.
    EXPECT_EQ(to_tray[1].payload, Json("\xEF\xBF\xBD"));
}

TEST(Windows, InjectedFailuresComeBackAsErrors) {
    auto harness = start_with_main(Builder());
    ASSERT_TRUE(harness);
    App app = harness->app();
    WindowHandle main = *app.get_webview_window("main");

    // Each row pairs a backend operation with the name of the call that must report its failure.
    // The name is also the key into the map below, so both tables have to change together.
    static const struct {
        Op op;
        const char* name;
    } cases[] = {
        {Op::Show, "show"},
        {Op::Hide, "hide"},
        {Op::Focus, "set_focus"},
        {Op::Unminimize, "unminimize"},
        {Op::QueryState, "is_visible"},
        {Op::Geometry, "inner_size"},
        {Op::SetSize, "set_size"},
        {Op::SetPosition, "set_position"},
        {Op::Navigate, "navigate"},
        {Op::ReadUrl, "url"},
        {Op::Emit, "emit"},
        {Op::DestroyPost, "destroy"},
        {Op::Monitors, "available_monitors"},
        {Op::PrimaryMonitor, "primary_monitor"},
        {Op::Cursor, "cursor_position"},
        {Op::OpenUrl, "open_url"},
        {Op::Reveal, "reveal_item_in_dir"},
    };
    // All calls share the signature Result<void>. Getters return a value, so their lambdas use TRY
    // to pass an error on and drop the value.
    std::map<std::string, std::function<Result<void>()>> calls = {
        {"show", [&] { return main.show(); }},
        {"hide", [&] { return main.hide(); }},
        {"set_focus", [&] { return main.set_focus(); }},
        {"unminimize", [&] { return main.unminimize(); }},
        {"is_visible",
         [&]() -> Result<void> {
             TRY(main.is_visible());
             return {};
         }},
        {"inner_size",
         [&]() -> Result<void> {
             TRY(main.inner_size());
             return {};
         }},
        {"set_size",
         [&] {
             return main.set_size({100, 100});
         }},
        {"set_position",
         [&] {
             return main.set_position({10, 10});
         }},
        {"navigate", [&] { return main.navigate(url_of("https://app.example/x")); }},
        {"url",
         [&]() -> Result<void> {
             TRY(main.url());
             return {};
         }},
        {"emit", [&] { return app.emit("e", nullptr); }},
        {"destroy", [&] { return main.destroy(); }},
        {"available_monitors",
         [&]() -> Result<void> {
             TRY(app.available_monitors());
             return {};
         }},
        {"primary_monitor",
         [&]() -> Result<void> {
             TRY(app.primary_monitor());
             return {};
         }},
        {"cursor_position",
         [&]() -> Result<void> {
             TRY(app.cursor_position());
             return {};
         }},
        {"open_url", [&] { return app.open_url("https://example.com/"); }},
        {"reveal_item_in_dir", [&] { return app.reveal_item_in_dir("/tmp/x"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No label means the failure applies to any window, and the count of 1 means it is used up
        // by the next call of that operation.
        harness->backend().fail(c.op, std::string("injected ") + c.name, std::nullopt, 1);
        // at() throws for a row without a matching call, so a name missing from the map cannot go
        // unnoticed.
        auto failed = calls.at(c.name)();
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error(), std::string("injected ") + c.name);
        // A second destroy would succeed and take the only window with it, which ends the loop and
        // would break the rows that follow.
        if (std::string(c.name) != "destroy") {
            EXPECT_TRUE(calls.at(c.name)()) << "only one failure was injected";
        }
    }
    EXPECT_TRUE(main.is_alive());
    // One entry from two calls: the failed open_url recorded nothing, only the repeated one did.
    EXPECT_EQ(harness->backend().opened_urls(), (std::vector<std::string>{"https://example.com/"}));

    // A failure for one label leaves the others alone; an unreadable page URL is an error too.
    ASSERT_TRUE(popover(app, "tray").build());
    // This failure is bound to the label "tray", so the same operation on main still succeeds.
    harness->backend().fail(Op::Show, "no", std::string("tray"));
    EXPECT_FALSE(app.get_webview_window("tray")->show());
    EXPECT_TRUE(main.show());
    ASSERT_TRUE(harness->backend().set_page_url_unreadable("main", "unreadable"));
    EXPECT_EQ(main.url().error(), "unreadable");
    // BuildWindow fails before a window exists, and build() hands the backend's text on unchanged.
    harness->backend().fail(Op::BuildWindow, "cannot build");
    EXPECT_EQ(popover(app, "quick-add").build().error(), "cannot build");
}

TEST(Windows, GeometryIsPhysicalAndMonitorsComeFromTheBackend) {
    headless::HeadlessOptions options;
    options.prepare_backend = [](headless::HeadlessBackend& backend) {
        // The fields are name, position, size, work area position, work area size and scale. The
        // left monitor runs from x = -1920 up to 0, so the point (0, 0) belongs to the right one.
        Monitor left{"left", {-1920, 0}, {1920, 1080}, {-1920, 0}, {1920, 1040}, 1.0};
        Monitor right{"right", {0, 0}, {2880, 1620}, {0, 0}, {2880, 1560}, 1.5};
        backend.set_monitors({left, right}, std::nullopt);  // no primary: the one holding (0, 0)
        backend.set_cursor({100.5, 200.25});
    };
    auto harness = start_with_main(Builder(), options);
    ASSERT_TRUE(harness);
    App app = harness->app();
    auto primary = app.primary_monitor();
    // There are two layers to check: the query may fail, and a query that worked may still find no
    // primary monitor.
    ASSERT_TRUE(primary && primary->has_value());
    EXPECT_EQ((*primary)->name, "right");
    EXPECT_EQ(app.available_monitors()->size(), 2u);
    EXPECT_EQ(app.cursor_position()->y, 200.25);

    WindowHandle main = *app.get_webview_window("main");
    // Setters take logical pixels and getters return physical ones. At scale 1.5, 1280 x 960
    // becomes 1920 x 1440, and (-10, 20) becomes (-15, 30).
    ASSERT_TRUE(main.set_size({1280, 960}));
    ASSERT_TRUE(main.set_position({-10, 20}));
    EXPECT_EQ(*main.inner_size(), (PhysicalSize<uint32_t>{1920, 1440}));
    EXPECT_EQ(*main.outer_position(), (PhysicalPosition<int32_t>{-15, 30}));
    // The scale stays 1.5 although the window's left edge, at -15, now lies on the left monitor,
    // whose scale is 1.
    EXPECT_EQ(*main.scale_factor(), 1.5);
}

TEST(Windows, TheLastWindowGoingEndsTheLoopWithExitRequested) {
    std::vector<RunEvent> events;
    headless::HeadlessOptions options;
    auto harness = start_with_main(Builder(), options);
    ASSERT_TRUE(harness);
    // "main" is the only window here, so its destruction leaves none and the loop ends by itself
    // with code 0, without a call to exit().
    ASSERT_TRUE(harness->app().get_webview_window("main")->destroy());
    ASSERT_EQ(harness->wait_for_exit(), 0);
    // Read only after wait_for_exit(), when the loop has ended and the list is complete. Nothing
    // prevents the exit request, so Exit follows it directly.
    auto seen = harness->run_events();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].kind, RunEventKind::Ready);
    EXPECT_EQ(seen[1].kind, RunEventKind::ExitRequested);
    EXPECT_EQ(seen[2].kind, RunEventKind::Exit);
}

}  // namespace
}  // namespace korvane::fw
