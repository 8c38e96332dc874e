// The framework commands that pages call, through the assembled program: events that pages listen
// to and emit (with their source, and without the names only the shell sends), window hide, the
// clipboard and its image resources, app name and version.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/access_table.h"
#include "framework/core_commands.h"
#include "page_calls.h"

namespace korvane::config {
namespace {

using fixture::call;
using fixture::kOwn;
using fixture::kService;
using fixture::Launch;
using fixture::url_of;

// The call with its arguments as a JSON value.
headless::Answer call(Launch& launch, const std::string& label, const std::string& page,
                      const std::string& command, const Json& args) {
    // dump() returns a std::string, which matches the fixture's overload exactly, so the call goes
    // there and does not come back into this function.
    return call(launch, label, page, command, args.dump());
}

TEST(PageEvents, QuickAddEmitsToMainWithItsWindowAndOrigin) {
    Launch launch({"/usr/bin/korvane"});
    ASSERT_TRUE(launch.ready());
    // The answer is of no interest here. The fixture opens a window on the first call from it, so
    // this makes sure "main" exists to receive the event, and clearing the records next leaves the
    // counts below to the emits alone.
    call(launch, "main", kOwn + "/today", "plugin:app|name");
    launch.backend().clear_records();

    const Json payload{{"thing", {{"id", "t1"}}}};
    ASSERT_TRUE(call(launch, "quick-add", kOwn + "/desktop/quick-add", "plugin:event|emit_to",
                     Json{{"target", "main"}, {"event", "korvane:local-thing-upsert"}, {"payload", payload}})
                    .ok());
    auto emits = launch.backend().emits();
    ASSERT_EQ(emits.size(), 1u);
    EXPECT_EQ(emits[0].label, "main");
    EXPECT_EQ(emits[0].event, "korvane:local-thing-upsert");
    EXPECT_EQ(emits[0].payload, payload);
    // The page passes no source in its arguments; the window label and the origin are added on the
    // native side from the call itself.
    EXPECT_EQ(emits[0].source, (Json{{"window", "quick-add"}, {"origin", kOwn}}));

    // From the service's quick-add page (remote entry) too, and to every window with emit.
    launch.backend().clear_records();
    ASSERT_TRUE(call(launch, "quick-add", kService + "/desktop/quick-add", "plugin:event|emit",
                     Json{{"event", "quick-add:saved"}, {"payload", 1}})
                    .ok());
    emits = launch.backend().emits();
    ASSERT_EQ(emits.size(), 2u);  // main and quick-add
    // The window was opened on the app's own page, yet the origin is now the service's: it follows
    // the page that makes this call, not the address the window was built with.
    EXPECT_EQ(emits[0].source, (Json{{"window", "quick-add"}, {"origin", kService}}));

    // The native side's own events carry no source.
    launch.backend().clear_records();
    ASSERT_TRUE(launch.app().emit_to("main", "menu:open-settings", Json::object()));
    ASSERT_EQ(launch.backend().emits().size(), 1u);
    // A null source is what lets a listener tell a native event from one that a page emitted.
    EXPECT_TRUE(launch.backend().emits()[0].source.is_null());
}

TEST(PageEvents, PagesCannotSendTheShellsEvents) {
    Launch launch({"/usr/bin/korvane"});
    ASSERT_TRUE(launch.ready());
    // Each row is a window, the page it shows, the event it tries to send and the exact refusal.
    // "desktop:anything" is no particular event, which shows that the refusal covers more than a
    // list of known names. The upsert rows use windows other than quick-add, on both the app's own
    // origin and the service's.
    const struct {
        const char* window;
        std::string page;
        const char* event;
        const char* refusal;
    } cases[] = {
        {"main", kOwn + "/today", "desktop:identity-revoked",
         "event `desktop:identity-revoked` is sent only by the desktop shell"},
        {"main", kOwn + "/today", "desktop:anything",
         "event `desktop:anything` is sent only by the desktop shell"},
        {"quick-add", kOwn + "/desktop/quick-add", "menu:check-update",
         "event `menu:check-update` is sent only by the desktop shell"},
        {"tray", kOwn + "/desktop/tray", "quick-add:shown",
         "event `quick-add:shown` is sent only by the desktop shell"},
        {"main", kService + "/today", "korvane:notification-click",
         "event `korvane:notification-click` is sent only by the desktop shell"},
        {"main", kService + "/today", "korvane:app-intent-pending",
         "event `korvane:app-intent-pending` is sent only by the desktop shell"},
        // The quick-add upsert only from the quick-add window.
        {"main", kOwn + "/today", "korvane:local-thing-upsert",
         "event `korvane:local-thing-upsert` is accepted only from the quick-add window"},
        {"tray", kService + "/desktop/tray", "korvane:local-thing-upsert",
         "event `korvane:local-thing-upsert` is accepted only from the quick-add window"},
        {"main", kOwn + "/today", "bad name", "invalid event name"},
        {"main", kOwn + "/today", "", "invalid event name"},
    };
    for (const auto& c : cases) {
        // Several rows share a window or an event name, so a failure is labelled with both.
        SCOPED_TRACE(std::string(c.window) + " " + c.event);
        // Both ways of emitting must apply the same rule, or a page could send through one what
        // the other refuses.
        for (const char* command : {"plugin:event|emit", "plugin:event|emit_to"}) {
            headless::Answer answer =
                call(launch, c.window, c.page, command,
                     Json{{"target", "main"}, {"event", c.event}, {"payload", nullptr}});
            EXPECT_EQ(answer.error_text(), c.refusal) << command;
        }
    }
    // Ten rows through two commands make twenty refused calls, and none may have delivered
    // anything: the name has to be judged before the event goes out.
    EXPECT_TRUE(launch.backend().emits().empty());
    // A page the "default" set does not cover never reaches the rule: the access check refuses first.
    EXPECT_EQ(call(launch, "desktop-login", "https://elsewhere.test/", "plugin:event|emit",
                   Json{{"event", "korvane:local-thing-upsert"}})
                  .error_text(),
              "Command plugin:event|emit not allowed by ACL");
    // The payload is 1,048,576 characters, two bytes more once quoted as JSON. The event name "x"
    // is an acceptable one, so the refusal comes from the size.
    const std::string huge(std::size_t{1} << 20, 'x');
    EXPECT_EQ(
        call(launch, "main", kOwn + "/today", "plugin:event|emit", Json{{"event", "x"}, {"payload", huge}})
            .error_text(),
        "the event payload is too large");
}

TEST(PageEvents, ListeningIsAGrantedCall) {
    Launch launch({"/usr/bin/korvane"});
    ASSERT_TRUE(launch.ready());
    headless::Answer first = call(launch, "main", kOwn + "/today", "plugin:event|listen",
                                  Json{{"event", "desktop:identity-revoked"}, {"handler", 1}});
    headless::Answer second = call(launch, "main", kOwn + "/today", "plugin:event|listen",
                                   Json{{"event", "desktop:identity-revoked"}, {"handler", 2}});
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(second.ok());
    // Two listeners for the same event on the same page still get separate ids, since unlisten
    // takes the id to say which registration it means.
    EXPECT_NE(first.value(), second.value());
    EXPECT_TRUE(call(launch, "main", kOwn + "/today", "plugin:event|unlisten",
                     Json{{"event", "desktop:identity-revoked"}, {"eventId", first.value()}})
                    .ok());
    // The arguments are the same as in the first call, which was granted; what differs is the
    // window and its page, so the refusal comes from the access check and not from the event.
    EXPECT_EQ(call(launch, "developer-settings", "korvane-settings://localhost/", "plugin:event|listen",
                   Json{{"event", "desktop:identity-revoked"}, {"handler", 1}})
                  .error_text(),
              "Command plugin:event|listen not allowed by ACL");
    // This page may listen, so the call gets past the access check and fails on its arguments. The
    // error names both the missing key and the command, without the plugin prefix.
    EXPECT_EQ(call(launch, "main", kOwn + "/today", "plugin:event|listen", Json{{"handler", 1}}).error_text(),
              "invalid args `event` for command `listen`: command listen missing required key event");
}

TEST(FrameworkCommands, WindowHideHidesTheCallersOwnWindow) {
    Launch launch({"/usr/bin/korvane"});
    ASSERT_TRUE(launch.ready());
    // The window is built here and not left to the fixture, which would open it hidden on the
    // first call; hiding a window that is already hidden would prove nothing.
    ASSERT_TRUE(fw::WindowBuilder(launch.app(), "quick-add",
                                  fw::WebviewUrl::external(url_of(kOwn + "/desktop/quick-add")))
                    .build());
    ASSERT_TRUE(launch.backend().window("quick-add")->visible);
    // The caller has access to the command, so the refusal is about the label: naming another
    // window is an error, and the call does not fall back to hiding the caller.
    EXPECT_EQ(
        call(launch, "quick-add", kOwn + "/desktop/quick-add", "plugin:window|hide", Json{{"label", "main"}})
            .error_text(),
        "a page may hide only its own window");
    // Without a label the command applies to the window that called it.
    EXPECT_TRUE(call(launch, "quick-add", kOwn + "/desktop/quick-add", "plugin:window|hide").ok());
    EXPECT_FALSE(launch.backend().window("quick-add")->visible);
    EXPECT_EQ(call(launch, "desktop-login", kOwn + "/", "plugin:window|hide").error_text(),
              "Command plugin:window|hide not allowed by ACL");
}

TEST(FrameworkCommands, AppNameAndVersion) {
    Launch launch({"/usr/bin/korvane"});
    ASSERT_TRUE(launch.ready());
    // These are the values of the compiled configuration, read here through the whole command
    // path.
    EXPECT_EQ(call(launch, "main", kOwn + "/today", "plugin:app|name").value(), "Korvane");
    EXPECT_EQ(call(launch, "main", kOwn + "/today", "plugin:app|version").value(), "0.6.0");
    EXPECT_EQ(call(launch, "main", kOwn + "/today", "plugin:app|identifier").value(), "com.korvane.app");
}

TEST(FrameworkCommands, ClipboardImageIsAResourceOfTheCallingPage) {
    fw::RgbaImage image;
    image.width = 2;
    image.height = 1;
    // Two pixels of four bytes each, 2 x 1 x 4 = 8. The second has an alpha of 128, so a change to
    // partly transparent pixels on the way to the page would show up.
    image.rgba = {1, 2, 3, 255, 4, 5, 6, 128};
    Launch launch({"/usr/bin/korvane"},
                  [&](headless::HeadlessBackend& backend) { backend.set_clipboard_image(image); });
    ASSERT_TRUE(launch.ready());
    const std::string page = kOwn + "/today";
    headless::Answer read = call(launch, "main", page, "plugin:clipboard-manager|read_image");
    ASSERT_TRUE(read.ok()) << read.error.dump();
    // The id stays a JSON value because it is passed back as an argument below and its dump() is
    // part of the expected error text.
    const Json rid = read.value();
    EXPECT_EQ(call(launch, "main", page, "plugin:image|size", Json{{"rid", rid}}).value(),
              (Json{{"width", 2}, {"height", 1}}));
    EXPECT_EQ(call(launch, "main", page, "plugin:image|rgba", Json{{"rid", rid}}).value(),
              Json::parse("[1,2,3,255,4,5,6,128]"));
    // Another window cannot use it, and neither can the next page of the same window.
    const std::string invalid = "resource id " + rid.dump() + " is invalid";
    EXPECT_EQ(call(launch, "quick-add", kOwn + "/desktop/quick-add", "plugin:image|rgba", Json{{"rid", rid}})
                  .error_text(),
              invalid);
    // Closing frees the id at once: the next use fails, and so does a second close, with the same
    // text another window got. A page therefore cannot close an id twice without an error.
    EXPECT_TRUE(call(launch, "main", page, "plugin:resources|close", Json{{"rid", rid}}).ok());
    EXPECT_EQ(call(launch, "main", page, "plugin:image|size", Json{{"rid", rid}}).error_text(), invalid);
    EXPECT_EQ(call(launch, "main", page, "plugin:resources|close", Json{{"rid", rid}}).error_text(), invalid);

    // A page that never closes its ids cannot grow the table without bound.
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(call(launch, "main", page, "plugin:clipboard-manager|read_image").ok());
    // None of the hundred reads above closes its id, and each must still succeed; the limit shows
    // in the size of the table and not as an error to the page.
    EXPECT_LE(launch.app().core()->resources().size(), fw::detail::ResourceTable::kMaxResources);

    // An empty clipboard is an error the page turns into "no image"; text likewise.
    launch.backend().set_clipboard_image(std::nullopt);
    EXPECT_EQ(call(launch, "main", page, "plugin:clipboard-manager|read_image").error_text(),
              "the clipboard holds no image");
    EXPECT_EQ(call(launch, "main", page, "plugin:clipboard-manager|read_text").error_text(),
              "the clipboard holds no text");
    // A 3 x 3 image needs 3 x 3 x 4 = 36 bytes and this one has 3. The sizes disagree, so the read
    // must end in an error and hand out no resource id.
    fw::RgbaImage wrong;
    wrong.width = 3;
    wrong.height = 3;
    wrong.rgba = {1, 2, 3};
    launch.backend().set_clipboard_image(wrong);
    EXPECT_EQ(call(launch, "main", page, "plugin:clipboard-manager|read_image").error_text(),
              "the clipboard image is too large");
}

}  // namespace
}  // namespace korvane::config
