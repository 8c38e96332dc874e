// The application: start-up order, set-up failure, managed states, exit and restart, second launch,
// shortcuts, tray, schemes, the cookie store as the app reaches them, and the weak handle.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include "fixture.h"
#include "support/temp_folder.h"

namespace korvane::fw {
namespace {

using headless::HeadlessApp;
using headless::HeadlessOptions;
using headless::Op;
using testing::start_with_main;
using testing::url_of;

// Managed states are looked up by their type, so these two types give the test separate slots.
struct Counter {
    int value = 0;
};
struct Named {
    std::string name;
};

TEST(App, SetupRunsOnTheLoopAfterConfiguredWindowsThenReady) {
    std::vector<std::string> order;
    HeadlessOptions options;
    WindowConfig configured;
    configured.label = "main";
    configured.url = WebviewUrl::app("/today");
    configured.create = true;
    options.config.windows = {configured};
    Builder builder;
    // Both ways of registering are used, by value and by unique_ptr. The second Counter has the
    // type of the first, so 9 is dropped and 5 stays.
    builder.manage(Counter{5}).manage(Counter{9}).manage(std::make_unique<Named>(Named{"first"}));
    builder.setup([&](App& app) -> Result<void> {
        order.push_back(app.is_main_thread() ? "setup on main" : "setup elsewhere");
        order.push_back(app.get_webview_window("main") ? "window exists" : "no window");
        return {};
    });
    options.on_run_event = [&](App&, const RunEvent& event) {
        if (event.kind == RunEventKind::Ready) order.push_back("ready");
    };
    auto harness = HeadlessApp::start(std::move(builder), options);
    ASSERT_TRUE(harness.has_value());
    App app = (*harness)->app();
    // The entries are read without waiting, so set-up and Ready must both be over by the time
    // start() returns.
    EXPECT_EQ(order, (std::vector<std::string>{"setup on main", "window exists", "ready"}));

    ASSERT_NE(app.state<Counter>(), nullptr);
    EXPECT_EQ(app.state<Counter>()->value, 5);  // the first registration stays
    EXPECT_EQ(app.state<Named>()->name, "first");
    EXPECT_EQ(app.state<std::string>(), nullptr);
    // The rule of one state per type holds on a running app too: the first string is taken, the
    // second is refused with false, and "late" stays.
    EXPECT_TRUE(app.manage(std::string("late")));
    EXPECT_FALSE(app.manage(std::string("again")));
    EXPECT_EQ(*app.state<std::string>(), "late");
    EXPECT_EQ(app.package_info().name, "Korvane");
    EXPECT_EQ(app.args(), (std::vector<std::string>{"/usr/bin/korvane"}));
}

TEST(App, FailingSetupEndsTheProcessWith101AndItsText) {
    bool later_step_ran = false;
    Builder builder;
    builder.setup([&](App&) -> Result<void> {
        // Plays a step that fails inside the set-up. Its error is returned as the set-up's own
        // result, so the flag below must stay false.
        auto failed = Result<void>(Err("DESKTOP_STATE_UNAVAILABLE"));
        if (!failed) return failed;
        later_step_ran = true;
        return {};
    });
    HeadlessOptions options;
    auto harness = HeadlessApp::start(std::move(builder), options);
    // start() still succeeds: the failed set-up shows as an exit of the app, not as an error of
    // the harness.
    ASSERT_TRUE(harness.has_value());
    ASSERT_EQ((*harness)->wait_for_exit(), 101);
    auto exits = (*harness)->backend().exits();
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].code, 101);
    // The hook's own error text ends the message, behind the fixed words about the set-up.
    EXPECT_EQ(exits[0].message,
              "Failed to setup app: error encountered during setup hook: DESKTOP_STATE_UNAVAILABLE");
    EXPECT_FALSE(later_step_ran);
    // An app whose set-up failed must never announce Ready, or code that waits for that event
    // would run on a half-built app.
    for (const auto& event : (*harness)->run_events())
        EXPECT_NE(event.kind, RunEventKind::Ready);
}

TEST(App, ExitRaisesExitRequestedWithTheCodeAndDestroysTheWindows) {
    std::vector<std::pair<RunEventKind, int>> events;
    HeadlessOptions options;
    options.on_run_event = [&](App&, const RunEvent& event) {
        events.emplace_back(event.kind, event.exit_code);
    };
    auto harness = start_with_main(Builder(), options);
    ASSERT_TRUE(harness);
    bool destroyed_seen = false;
    // Registered before exit() is called, so that the handler is in place when the window is
    // destroyed.
    harness->app().get_webview_window("main")->on_window_event(
        [&](const WindowHandle&, const WindowEvent& e) {
            if (e.kind() == WindowEventKind::Destroyed) destroyed_seen = true;
        });
    harness->app().exit(0);
    ASSERT_EQ(harness->wait_for_exit(), 0);
    EXPECT_TRUE(destroyed_seen);
    // The first event was raised by the start; exit(0) adds the other two, the request before the
    // exit itself, and both carry the code.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1], std::make_pair(RunEventKind::ExitRequested, 0));
    EXPECT_EQ(events[2], std::make_pair(RunEventKind::Exit, 0));
}

TEST(App, RestartIsRecordedAndNothingReachesPagesAfterIt) {
    // Holds the responder of the "slow" command, so that one request is still open when the
    // restart comes.
    std::promise<Responder> held;
    Builder builder;
    builder.invoke_handler([&](Invoke& invoke) {
        if (invoke.command == "restart") {
            invoke.webview.app().restart();
            return true;  // no answer: the process is replaced
        }
        // A promise takes one value, so a second command other than "restart" would throw here.
        held.set_value(invoke.responder);
        return true;
    });
    auto harness = start_with_main(std::move(builder));
    ASSERT_TRUE(harness);
    auto pending = harness->invoke("main", std::nullopt, "slow");
    // Blocks until the "slow" handler has run, which makes sure the restart is asked for while
    // that request is open.
    Responder responder = held.get_future().get();
    auto restart_answer = harness->invoke("main", std::nullopt, "restart");
    ASSERT_TRUE(harness->wait_for_exit());
    // An answer given after the restart must go nowhere; the last check finds the request
    // Unanswered in spite of it.
    responder.resolve("1");
    // One restart is recorded, with the arguments the app was started with.
    EXPECT_EQ(harness->backend().restarts(), (std::vector<std::vector<std::string>>{{"/usr/bin/korvane"}}));
    EXPECT_EQ(headless::wait_for(restart_answer)->kind, headless::Answer::Kind::Unanswered);
    // An event can no longer be sent either, and emit reports that to its caller.
    EXPECT_FALSE(harness->app().emit("late", nullptr));
    harness->stop();
    EXPECT_EQ(headless::wait_for(pending)->kind, headless::Answer::Kind::Unanswered);
}

TEST(App, SecondLaunchIsHandedToTheFirstAndEndsWithZero) {
    // Carries the arguments from the app's main thread to the test; get() below waits until the
    // handler has run, so nothing is read too early.
    std::promise<std::pair<std::vector<std::string>, std::string>> received;
    Builder first;
    first.single_instance([&](App& app, std::vector<std::string> args, std::string cwd) {
        EXPECT_TRUE(app.is_main_thread());
        received.set_value({std::move(args), std::move(cwd)});
    });
    auto harness = start_with_main(std::move(first));
    ASSERT_TRUE(harness);
    ASSERT_TRUE(harness->backend().trigger_second_instance({"/usr/bin/korvane", "--background"}, "/home/u"));
    auto [args, cwd] = received.get_future().get();
    EXPECT_EQ(args, (std::vector<std::string>{"/usr/bin/korvane", "--background"}));
    EXPECT_EQ(cwd, "/home/u");

    Builder second;
    second.single_instance([](App&, std::vector<std::string>, std::string) {});
    HeadlessOptions options;
    // Whether the app is a second instance is decided during start(), so the backend has to be
    // marked before that, through this hook.
    options.prepare_backend = [](headless::HeadlessBackend& backend) {
        backend.set_secondary_instance(true);
    };
    auto secondary = HeadlessApp::start(std::move(second), options);
    // A secondary launch gets no harness at all, just this error text.
    ASSERT_FALSE(secondary.has_value());
    EXPECT_EQ(secondary.error(), "second instance");
}

TEST(App, ShortcutsRegisterOnceAndPressesReachTheHandler) {
    std::vector<std::pair<std::string, ShortcutState>> presses;
    Builder builder;
    builder.global_shortcut_handler([&](App&, const Shortcut& shortcut, ShortcutState state) {
        presses.emplace_back(shortcut.to_string(), state);
    });
    auto harness = start_with_main(std::move(builder));
    ASSERT_TRUE(harness);
    App app = harness->app();
    // CmdOrCtrl is resolved to Control on parsing, as the texts expected below show.
    Shortcut quick_add = *Shortcut::parse("CmdOrCtrl+Shift+K");
    Shortcut taken = *Shortcut::parse("Alt+Space");
    // Marks the combination as held elsewhere before the app asks for it, so the registration
    // below meets the conflict.
    harness->backend().set_shortcut_taken(taken, true);

    ASSERT_TRUE(app.register_shortcut(quick_add));
    // Another spelling of the same keys. Both parse to Control+Shift+K, so the duplicate is found
    // by the combination and not by the text it was written in.
    EXPECT_EQ(app.register_shortcut(*Shortcut::parse("ctrl+shift+k")).error(),
              "shortcut Control+Shift+K is already registered");
    EXPECT_EQ(app.register_shortcut(taken).error(), "the combination Alt+Space is held by another program");
    EXPECT_TRUE(app.is_shortcut_registered(quick_add));

    EXPECT_TRUE(harness->backend().trigger_shortcut(quick_add, ShortcutState::Pressed));
    EXPECT_TRUE(harness->backend().trigger_shortcut(quick_add, ShortcutState::Released));
    // The refused registration left no grab behind, so this press has no receiver and adds nothing
    // to the two recorded ones.
    EXPECT_FALSE(harness->backend().trigger_shortcut(taken, ShortcutState::Pressed));
    ASSERT_EQ(presses.size(), 2u);
    EXPECT_EQ(presses[0], std::make_pair(std::string("Control+Shift+K"), ShortcutState::Pressed));

    // The final 1 limits the injected failure to one call, so the second unregister below goes
    // through.
    harness->backend().fail(Op::ShortcutUnregister, "cannot ungrab", std::nullopt, 1);
    EXPECT_EQ(app.unregister_shortcut(quick_add).error(), "cannot ungrab");
    // A failed release must leave the shortcut registered. If the app forgot it here, the retry
    // would answer "is not registered" while the backend still held the keys.
    EXPECT_TRUE(app.is_shortcut_registered(quick_add));
    EXPECT_TRUE(app.unregister_shortcut(quick_add));
    EXPECT_EQ(app.unregister_shortcut(quick_add).error(), "shortcut Control+Shift+K is not registered");
    EXPECT_TRUE(harness->backend().grabbed_shortcuts().empty());
}

TEST(App, TrayIsFoundByIdAndDeliversClicksAndMenuItems) {
    // Declared before the harness, so it outlives the tray callbacks that capture it by reference.
    std::vector<std::string> seen;
    auto harness = start_with_main(Builder());
    ASSERT_TRUE(harness);
    App app = harness->app();
    // The tray is built on the main thread. TRY leaves the lambda with the error of a failing
    // step, which is why the return type is spelled out.
    auto built = app.invoke_on_main([&]() -> Result<TrayHandle> {
        auto open = TRY(MenuItem::with_id("open_main", "打开 Korvane", true, std::nullopt));
        auto quit = TRY(MenuItem::with_id("quit", "退出 Korvane", true, std::nullopt));
        auto menu = TRY(Menu::with_items({open, quit}));
        return TrayIconBuilder("tray")
            .tooltip("Korvane")
            .icon(Bytes(2 * 2 * 4, 0xff), 2, 2)
            .menu(menu)
            .show_menu_on_left_click(false)
            .on_menu_event([&](App&, const std::string& id) { seen.push_back("menu " + id); })
            .on_tray_icon_event([&](const TrayHandle& tray, const TrayIconEvent& event) {
                // The handler takes the id from the handle it is given, which shows that the event
                // arrives with its own tray.
                seen.push_back(tray.id() + (event.button == MouseButton::Left ? " left" : " other"));
            })
            .build(app);
    });
    ASSERT_TRUE(built.has_value()) << built.error();
    ASSERT_TRUE(app.tray_by_id("tray"));
    EXPECT_FALSE(app.tray_by_id("other"));
    ASSERT_TRUE(app.tray_by_id("tray")->set_visible(false));
    EXPECT_FALSE(harness->backend().tray("tray")->visible);
    EXPECT_FALSE(harness->backend().tray("tray")->spec.show_menu_on_left_click);
    harness->backend().fail(Op::TraySetVisible, "no host");
    // A refusal by the backend is passed on to the caller with its text.
    EXPECT_EQ(app.tray_by_id("tray")->set_visible(true).error(), "no host");

    TrayIconEvent click;
    click.kind = TrayIconEventKind::Click;
    click.button = MouseButton::Left;
    click.button_state = MouseButtonState::Up;
    ASSERT_TRUE(harness->backend().trigger_tray_event("tray", click));
    ASSERT_TRUE(harness->backend().trigger_menu_event("tray", "quit"));
    // The list is read right after the triggers, so both events must have been delivered before
    // those calls returned.
    EXPECT_EQ(seen, (std::vector<std::string>{"tray left", "menu quit"}));

    // A 2 by 2 icon takes 2 * 2 * 4 = 16 bytes, as the tray above supplies; 3 bytes do not fit the
    // stated size, so the build is refused.
    EXPECT_FALSE(TrayIconBuilder("bad").icon(Bytes(3), 2, 2).build(app).has_value());
}

TEST(App, SchemeHandlersAnswerRequestsOfTheirScheme) {
    Builder builder;
    // Sends the requested address back as the body, so the test can see that the request reached
    // the handler unchanged.
    builder.register_scheme("korvane-start", [](const SchemeRequest& request) {
        return SchemeResponse{200,
                              {{"Content-Type", "text/html"}},
                              Bytes(request.url.href().begin(), request.url.href().end())};
    });
    // An exception from a handler must not escape into the backend: the request is answered with
    // status 500 instead.
    builder.register_scheme("korvane-settings",
                            [](const SchemeRequest&) -> SchemeResponse { throw std::runtime_error("x"); });
    auto harness = start_with_main(std::move(builder));
    ASSERT_TRUE(harness);
    EXPECT_EQ(harness->backend().scheme_names(),
              (std::vector<std::string>{"korvane-start", "korvane-settings"}));
    SchemeRequest request;
    request.url = url_of("korvane-start://localhost/index.html");
    auto response = harness->backend().request_scheme("korvane-start", request);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(std::string(response->body.begin(), response->body.end()),
              "korvane-start://localhost/index.html");
    // The request still carries a korvane-start address; the handler is chosen by the scheme name
    // passed here.
    EXPECT_EQ(harness->backend().request_scheme("korvane-settings", request)->status, 500);
    // A scheme without a handler gives no response at all, which is different from the 500 of a
    // failing one.
    EXPECT_FALSE(harness->backend().request_scheme("unknown", request));
}

TEST(App, CookieStoreIsUsedFromTasksAndRefusedOnTheMainThread) {
    auto harness = start_with_main(Builder());
    ASSERT_TRUE(harness);
    App app = harness->app();
    Cookie session;
    session.name = "better-auth.session_token";
    session.value = "abc";
    session.domain = "app.example";
    session.secure = true;
    session.http_only = true;

    // launch::async forces a separate thread, and get() waits for it, so the captured references
    // stay valid. The cookie is written through the app and read through the window, so both must
    // reach the same store.
    auto result = std::async(std::launch::async, [&]() -> Result<std::vector<Cookie>> {
                      TRY(app.set_cookie(session));
                      return app.get_webview_window("main")->cookies_for_url(
                          url_of("https://app.example/api/attachments/view"));
                  }).get();
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_EQ(result->size(), 1u);
    EXPECT_EQ((*result)[0].value, "abc");

    // The same kind of call made on the main thread comes back with an error instead of cookies.
    auto on_main = app.invoke_on_main([&] { return app.cookies(); });
    EXPECT_EQ(on_main.error(), "the cookie store cannot be used from the main thread");
    harness->backend().fail(Op::Cookies, "store broken");
    EXPECT_EQ(std::async(std::launch::async, [&] { return app.cookies(); }).get().error(), "store broken");
}

// Fills in the domain because a posted cookie without one is refused before it is queued.
Cookie app_example_cookie(std::string name, std::string value) {
    Cookie cookie;
    cookie.name = std::move(name);
    cookie.value = std::move(value);
    cookie.domain = "app.example";
    return cookie;
}

TEST(App, PostedCookieWritesAnswerOnTheMainThreadAndComeBeforeLaterReads) {
    auto harness = start_with_main(Builder());
    ASSERT_TRUE(harness);
    App app = harness->app();
    WindowHandle window = *app.get_webview_window("main");
    const Cookie session = app_example_cookie("better-auth.session_token", "abc");
    // Both fields are cleared because one of them is enough: the error says "a name or a value".
    Cookie refused = session;  // the jar keeps no cookie without a name and a value
    refused.name.clear();
    refused.value.clear();

    struct Outcome {
        bool on_main = false;
        Result<void> result;
    };
    std::vector<std::future<Outcome>> answers;
    // Each call adds one future to the list and returns the callback that fulfils it, so the
    // answers stand in the order of the posts. The shared_ptr keeps the callback copyable, which a
    // promise held directly would prevent.
    auto done = [&] {
        auto promise = std::make_shared<std::promise<Outcome>>();
        answers.push_back(promise->get_future());
        return [app, promise](Result<void> result) { promise->set_value({app.is_main_thread(), result}); };
    };
    // One failure only, meant for the single delete below.
    harness->backend().fail(Op::DeleteCookie, "store broken", std::nullopt, 1);
    auto listed = std::async(std::launch::async, [&]() -> Result<std::vector<Cookie>> {
                      // TRY checks just that the write was queued. Whether the store took it is
                      // told later to the callback, so the nameless cookie does not end this
                      // lambda early.
                      TRY(window.post_set_cookie(session, done()));
                      TRY(window.post_set_cookie(refused, done()));
                      TRY(window.post_delete_cookie(session, done()));  // refused by the injected failure
                      TRY(app.post_set_cookie(session, {}));            // no one to tell
                      // Read right behind the writes: it sees them without waiting for their answers.
                      return window.cookies_for_url(url_of("https://app.example/"));
                  }).get();
    ASSERT_TRUE(listed.has_value()) << listed.error();
    // The first write stores "abc", the nameless one adds nothing, the delete fails, and the last
    // write repeats the same cookie, so exactly one is left.
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].value, "abc");

    static const struct {
        const char* what;
        const char* error;  // null: success
    } expected[] = {
        {"set", nullptr},
        {"set without name and value", "a cookie needs a name or a value"},
        {"delete", "store broken"},
    };
    // Four writes were posted but three answers are due, as the last one was given no callback.
    ASSERT_EQ(answers.size(), std::size(expected));
    for (std::size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(expected[i].what);
        auto answer = headless::wait_for(answers[i]);
        ASSERT_TRUE(answer.has_value());
        // The posts came from another thread, yet each answer has to arrive on the main thread.
        EXPECT_TRUE(answer->on_main);
        if (expected[i].error == nullptr) {
            EXPECT_TRUE(answer->result.has_value()) << answer->result.error();
        } else {
            ASSERT_FALSE(answer->result.has_value());
            EXPECT_EQ(answer->result.error(), expected[i].error);
        }
    }
}

TEST(App, PostedCookieWritesNeverRunInlineAndRefuseWhatCannotBeQueued) {
    auto harness = start_with_main(Builder());
    ASSERT_TRUE(harness);
    App app = harness->app();
    WindowHandle window = *app.get_webview_window("main");
    const Cookie cookie = app_example_cookie("theme", "dark");

    // On the main thread the write is queued too: a caller holding a lock never sees its answer
    // before the call returns.
    std::promise<bool> answered_on_main;
    std::atomic<bool> answered{false};
    // This lambda occupies the main thread until it returns, so a queued write cannot run
    // meanwhile. A true value would mean that the callback ran inside post_set_cookie.
    bool answered_before_return = app.invoke_on_main([&] {
        EXPECT_TRUE(window.post_set_cookie(cookie, [&](Result<void> result) {
            answered = true;
            answered_on_main.set_value(result.has_value() && app.is_main_thread());
        }));
        return answered.load();
    });
    EXPECT_FALSE(answered_before_return);
    auto on_main = answered_on_main.get_future();
    EXPECT_EQ(headless::wait_for(on_main), true);

    bool called = false;
    // Given to calls that must be refused at once. Such a refusal is told by the return value, and
    // running the callback as well would report it twice.
    auto never = [&](Result<void>) { called = true; };
    Cookie no_domain = cookie;
    no_domain.domain.reset();
    EXPECT_EQ(window.post_set_cookie(no_domain, never).error(), "a cookie needs a domain");
    // With the loop stopped nothing could carry out a queued write, so posting must fail instead
    // of leaving the caller without an answer.
    harness->stop();
    EXPECT_EQ(app.post_set_cookie(cookie, never).error(), "the event loop is not running");
    EXPECT_EQ(window.post_delete_cookie(cookie, never).error(), "the event loop is not running");
    // Checked after all three refusals, so a late call of the callback up to this point would show
    // too.
    EXPECT_FALSE(called);
}

TEST(App, ExitProcessIsHandedToTheBackendWithItsMessage) {
    auto harness = start_with_main(Builder());
    ASSERT_TRUE(harness);
    App app = harness->app();
    // invoke_on_main returns after the lambda has run, so the exit is on record when it is read
    // below.
    app.invoke_on_main([&] { app.exit_process(70, "failed to initialize notifications: broken"); });
    auto exits = harness->backend().exits();
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].code, 70);
    EXPECT_EQ(exits[0].message, "failed to initialize notifications: broken");
}

TEST(App, WeakAppLocksWhileTheAppLivesAndAnswersNoneOnceItIsShutDown) {
    auto harness = start_with_main(Builder());
    ASSERT_TRUE(harness);
    // A strong handle still held somewhere (here by the test) must not make a shut-down app lockable.
    std::optional<App> held = harness->app();
    const WeakApp weak(*held);
    // A copy has to follow the app's life as the original does; both are asked again after the
    // shutdown.
    const WeakApp copy = weak;
    // Locks from another thread, since a weak handle may be used away from the one that made it.
    std::optional<App> live = std::async(std::launch::async, [copy] { return copy.lock(); }).get();
    ASSERT_TRUE(live.has_value());
    // The same core shows that lock() leads back to the running app.
    EXPECT_EQ(live->core(), held->core());
    EXPECT_TRUE(live->get_webview_window("main").has_value());
    // Gives this strong handle back; `held` is the one kept on purpose across stop().
    live.reset();
    // A weak handle that was never tied to an app locks nothing.
    EXPECT_FALSE(WeakApp().lock().has_value());

    harness->stop();
    // `held` still keeps a reference, so counting references alone would let this lock succeed;
    // the shutdown has to be what ends it.
    EXPECT_FALSE(weak.lock().has_value());
    EXPECT_FALSE(copy.lock().has_value());
    held.reset();
    harness.reset();
    // Asked once more with the last handles and the harness gone: the weak handle must still
    // answer none.
    EXPECT_FALSE(weak.lock().has_value());
}

TEST(App, FoldersFollowTheXdgRules) {
    // Empty expected paths mean that no folder can be named. In "relative ignored", "cfg" and "c"
    // are relative and XDG_DATA_HOME is set but empty; all three give way to the defaults under
    // HOME.
    static const struct {
        const char* name;
        std::map<std::string, std::string> env;
        const char* config;
        const char* data;
        const char* cache;
    } cases[] = {
        {"defaults",
         {{"HOME", "/home/u"}},
         "/home/u/.config/com.korvane.app",
         "/home/u/.local/share/com.korvane.app",
         "/home/u/.cache/com.korvane.app"},
        {"xdg set",
         {{"HOME", "/home/u"},
          {"XDG_CONFIG_HOME", "/cfg"},
          {"XDG_DATA_HOME", "/data"},
          {"XDG_CACHE_HOME", "/c"}},
         "/cfg/com.korvane.app",
         "/data/com.korvane.app",
         "/c/com.korvane.app"},
        {"relative ignored",
         {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "cfg"}, {"XDG_DATA_HOME", ""}, {"XDG_CACHE_HOME", "c"}},
         "/home/u/.config/com.korvane.app",
         "/home/u/.local/share/com.korvane.app",
         "/home/u/.cache/com.korvane.app"},
        {"no home", {}, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto env = c.env;
        // The resolver sees this map in place of the real environment, so the result does not
        // depend on the machine. An absent name gives nullopt, while one set to "" gives an empty
        // string.
        PathResolver paths("com.korvane.app", [env](const std::string& name) -> std::optional<std::string> {
            auto it = env.find(name);
            if (it == env.end()) return std::nullopt;
            return it->second;
        });
        auto config = paths.app_config_dir();
        auto data = paths.app_local_data_dir();
        // Without HOME there is no base for the defaults, so the resolver has to report an error
        // rather than build a path from nothing.
        if (std::string(c.config).empty()) {
            EXPECT_FALSE(config.has_value());
            EXPECT_FALSE(paths.app_cache_dir().has_value());
            EXPECT_FALSE(paths.download_dir().has_value());
            // The results hold no value in this case, so the comparisons below must not
            // dereference them.
            continue;
        }
        EXPECT_EQ(config->string(), c.config);
        EXPECT_EQ(data->string(), c.data);
        EXPECT_EQ(paths.app_cache_dir()->string(), c.cache);
    }
}

TEST(App, DownloadFolderComesFromUserDirsOrTheDownloadsFolder) {
    namespace fs = std::filesystem;
    test::TempFolder folder("korvane-fw-paths");
    const fs::path root = folder.path();
    fs::create_directories(root / "home/.config");
    std::map<std::string, std::string> env = {{"HOME", (root / "home").string()}};
    auto lookup = [&env](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
    // One resolver serves every step, so each call has to look at the disk again; an answer kept
    // from an earlier call would fail the next check.
    PathResolver paths("com.korvane.app", lookup);
    EXPECT_FALSE(paths.download_dir().has_value());  // nothing configured, no ~/Downloads

    fs::create_directories(root / "home/Downloads");
    EXPECT_EQ(*paths.download_dir(), root / "home/Downloads");

    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the next call reads it.
    std::ofstream(root / "home/.config/user-dirs.dirs") << "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
    // $HOME is replaced by the HOME of the map above. The configured folder wins over the existing
    // Downloads folder although Fetched was never created.
    EXPECT_EQ(*paths.download_dir(), root / "home/Fetched");
    // Sourced as a shell fragment: the last assignment counts.
    std::ofstream(root / "home/.config/user-dirs.dirs")
        << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n  XDG_DOWNLOAD_DIR=\"" << (root / "Elsewhere").string()
        << "\"\n";
    // The second assignment is indented and holds an absolute path; it must be recognised all the
    // same, or Fetched would be returned.
    EXPECT_EQ(*paths.download_dir(), root / "Elsewhere");

    // A FIFO planted at the path would block a plain read for ever: it counts as no configuration.
    fs::remove(root / "home/.config/user-dirs.dirs");
    ASSERT_EQ(::mkfifo((root / "home/.config/user-dirs.dirs").c_str(), 0600), 0);
    // With no usable configuration the answer returns to the Downloads folder made earlier.
    EXPECT_EQ(*paths.download_dir(), root / "home/Downloads");
}

}  // namespace
}  // namespace korvane::fw
