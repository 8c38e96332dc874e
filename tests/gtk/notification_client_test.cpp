// The notification commands against the desktop's notification service as a desktop runs it: the GTK
// backend's toast client, in a headless application, on a private message bus with a fake
// notification server.
#include "framework/gtk/notification_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "integrations/notification_fixture.h"
#include "korvane/build_config.h"
#include "support/fake_notification_server.h"
#include "support/temp_folder.h"
#include "support/wait.h"

namespace korvane::integrations {
namespace {

// The client the GTK backend makes, on the bus at `address`.
std::unique_ptr<fw::ToastClient> bus_client(const std::string& address) {
    return gtk::make_desktop_bus_toast_client(
        gtk::DesktopBusOptions{address, build_config::kProductName, build_config::kIdentifier, nullptr});
}

class NotificationDesktopBusTest : public testing::NotificationTest {
protected:
    static void SetUpTestSuite() {
        // No service the bus could start: a notification server installed on the machine must not
        // answer for the fake one.
        s_services = new test::TempFolder("korvane-bus-services");
        auto bus = test::PrivateBus::start(s_services->path().string());
        ASSERT_TRUE(bus.has_value()) << bus.error();
        s_bus = std::move(*bus).release();
    }
    static void TearDownTestSuite() {
        delete s_bus;
        s_bus = nullptr;
        delete s_services;
        s_services = nullptr;
    }

    void SetUp() override {
        testing::NotificationTest::SetUp();
        toasts().use_client(
            [this] { return bus_client(m_bus_address.empty() ? s_bus->address() : m_bus_address); });
    }

    void serve(test::FakeNotificationServerOptions options = {}) {
        options.bus_address = s_bus->address();
        auto server = test::FakeNotificationServer::start(std::move(options));
        ASSERT_TRUE(server.has_value()) << server.error();
        m_server = std::move(*server);
    }

    void TearDown() override {
        // The application (and with it the worker's bus connection) goes first, then the server.
        testing::NotificationTest::TearDown();
        m_server.reset();
    }

    // The worker's client on the suite's bus, with `prepared` opened ahead: the first toast arrives,
    // and the connection is no longer there to take.
    void expect_first_toast_through(std::shared_ptr<gtk::PreparedSessionBus> prepared) {
        toasts().use_client([prepared] {
            return gtk::make_desktop_bus_toast_client(gtk::DesktopBusOptions{
                s_bus->address(), build_config::kProductName, build_config::kIdentifier, prepared});
        });
        serve();
        EXPECT_EQ(call("desktop_send_notification", send_args("r1")).result, "true");
        ASSERT_TRUE(m_server->wait_for_notifications(1, testing::kWait));
        EXPECT_EQ(prepared->take(), nullptr) << "taken by the worker";
    }

    static test::TempFolder* s_services;
    static test::PrivateBus* s_bus;
    std::unique_ptr<test::FakeNotificationServer> m_server;
    // The bus the next worker connects to, when not the suite's; set while no worker starts.
    std::string m_bus_address;
};

test::TempFolder* NotificationDesktopBusTest::s_services = nullptr;
test::PrivateBus* NotificationDesktopBusTest::s_bus = nullptr;

TEST_F(NotificationDesktopBusTest, ASentNotificationArrivesWithTitleBodyAndTheDefaultAction) {
    serve();
    const Json args = {
        {"id", "r1"}, {"title", "<b>Due</b> & soon"}, {"body", "a < b & \"c\""}, {"thingId", "t1"}};
    ASSERT_EQ(call("desktop_send_notification", args.dump()).result, "true");
    EXPECT_EQ(call("desktop_send_notification", args.dump()).result, "false");
    ASSERT_TRUE(m_server->wait_for_notifications(1, testing::kWait));
    const std::vector<test::ReceivedNotification> received = m_server->notifications();
    ASSERT_EQ(received.size(), 1u) << "two sends of one key show once";
    EXPECT_EQ(received[0].app_name, "Korvane");
    EXPECT_EQ(received[0].app_icon, "com.korvane.app");
    EXPECT_EQ(received[0].desktop_entry, "com.korvane.app");
    EXPECT_EQ(received[0].replaces_id, 0u);
    // The summary is plain text to every server; the body is markup to this one.
    EXPECT_EQ(received[0].summary, "<b>Due</b> & soon");
    EXPECT_EQ(received[0].body, "a &lt; b &amp; &quot;c&quot;");
    EXPECT_EQ(received[0].actions, (std::vector<std::string>{"default", "Open"}));
}

TEST_F(NotificationDesktopBusTest, ABodyGoesAsTypedToAServerWithoutMarkup) {
    serve({.bus_address = "", .body_markup = false, .answer_notify = true});
    ASSERT_EQ(call("desktop_send_notification", R"({"id":"r1","title":"t","body":"a < b & c"})").result,
              "true");
    ASSERT_TRUE(m_server->wait_for_notifications(1, testing::kWait));
    EXPECT_EQ(m_server->notifications()[0].body, "a < b & c");
}

TEST_F(NotificationDesktopBusTest, AClickShowsTheMainWindowRecordsTheActivationAndEmitsTheEvent) {
    serve();
    ASSERT_EQ(call("desktop_send_notification", send_args("r1", "thing-1")).result, "true");
    ASSERT_TRUE(m_server->wait_for_notifications(1, testing::kWait));
    const std::uint32_t id = m_server->notifications()[0].id;

    // Another program's signal, an unknown id and another action do not count as the click.
    m_server->click_from_another_sender(id);
    m_server->click(id + 100);
    m_server->click(id, "other");
    m_server->click(id);
    ASSERT_TRUE(wait_for_presented(1));
    EXPECT_EQ(call("desktop_notification_ready").result, R"({"token":1,"thingId":"thing-1"})");
    ASSERT_EQ(call("desktop_notification_permission").result, R"("granted")");  // the click's event is out
    EXPECT_EQ(presented(), 1);
    ASSERT_EQ(click_events().size(), 1u);
    EXPECT_EQ(click_events()[0].label, "main");
}

TEST_F(NotificationDesktopBusTest, AServerThatNeverAnswersEndsInTheTimeOut) {
    serve({.bus_address = "", .body_markup = true, .answer_notify = false});
    ASSERT_EQ(call("desktop_notification_permission").result, R"("granted")");
    std::future<headless::Answer> send = invoke("desktop_send_notification", send_args("r1"));
    ASSERT_TRUE(m_server->wait_for_notifications(1, testing::kWait));
    let_reply_time_pass();
    std::optional<headless::Answer> answer = headless::wait_for(send, testing::kWait);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->error_text(), "timed out waiting on channel");
}

TEST_F(NotificationDesktopBusTest, ARequestQueuedBehindAServerThatNeverAnswersIsAnsweredInItsWait) {
    serve({.bus_address = "", .body_markup = true, .answer_notify = false});
    std::future<headless::Answer> send = invoke("desktop_send_notification", send_args("r1"));
    ASSERT_TRUE(m_server->wait_for_notifications(1, testing::kWait));
    std::future<headless::Answer> query = invoke("desktop_notification_permission");
    // The clock stands still: both answers come from the worker, within the time a command waits
    // for one. The unanswered call ends in its own time-out and the query behind it is served.
    std::optional<headless::Answer> sent = headless::wait_for(send, kNotificationReplyWait);
    ASSERT_TRUE(sent.has_value()) << "the toast's call outlasted the command's wait";
    EXPECT_FALSE(sent->ok());
    EXPECT_NE(sent->error_text(), "timed out waiting on channel");
    std::optional<headless::Answer> queried = headless::wait_for(query, kNotificationReplyWait);
    ASSERT_TRUE(queried.has_value()) << "the query waited out the call before it";
    EXPECT_EQ(queried->result, R"("granted")");
}

TEST_F(NotificationDesktopBusTest, WithoutASessionBusALaterRequestStartsTheWorkerAgain) {
    const test::TempFolder nowhere("korvane-no-bus");
    m_bus_address = "unix:path=" + (nowhere.path() / "bus").string();
    const std::string refused = call("desktop_notification_permission").error_text();
    EXPECT_NE(refused, "");
    EXPECT_EQ(call("desktop_send_notification", send_args("r1")).error_text(), refused);

    // The session bus is there now: the next request's worker uses it.
    m_bus_address.clear();
    serve();
    EXPECT_EQ(call("desktop_notification_permission").result, R"("granted")");
    EXPECT_EQ(call("desktop_send_notification", send_args("r1")).result, "true");
    ASSERT_TRUE(m_server->wait_for_notifications(1, testing::kWait));
}

// The GTK backend opens the bus's connection ahead: the first worker takes it instead of opening one,
// and a worker whose connection could not be opened ahead opens it again.
TEST_F(NotificationDesktopBusTest, AConnectionOpenedAheadIsTakenByTheFirstWorker) {
    expect_first_toast_through(gtk::PreparedSessionBus::open(s_bus->address()));
}

TEST_F(NotificationDesktopBusTest, AConnectionThatCouldNotBeOpenedAheadIsOpenedAgain) {
    const test::TempFolder nowhere("korvane-no-bus");
    expect_first_toast_through(
        gtk::PreparedSessionBus::open("unix:path=" + (nowhere.path() / "bus").string()));
}

TEST_F(NotificationDesktopBusTest, WithoutANotificationServerPermissionIsDenied) {
    for (const char* command :
         {"desktop_notification_permission", "desktop_request_notification_permission"}) {
        EXPECT_EQ(call(command).result, R"("denied")") << command;
    }
    EXPECT_EQ(call("desktop_send_notification", send_args("r1")).error_text(),
              "Notification permission not granted");
    // A server that turns up later is used at once: nothing was cached.
    serve();
    EXPECT_EQ(call("desktop_notification_permission").result, R"("granted")");
    EXPECT_EQ(call("desktop_send_notification", send_args("r1")).result, "true");
}

// A desktop whose notification server the bus starts on the first call to its name. The started
// "server" here only leaves a mark and waits; the test then serves the name, which completes the
// start as a real server's taking of the name would.
class NotificationActivationTest : public testing::NotificationTest {
protected:
    void SetUp() override {
        const std::filesystem::path folder = m_folder.path();
        const std::filesystem::path program = folder / "notification-server";
        // The bus hands the server its own output, which is the test's: the server lets go of it at
        // once, or the test's runner would wait for it to end. It ends when asked, or when its folder
        // (the marker it wrote) is gone.
        std::ofstream(program) << "#!/bin/sh\nexec >/dev/null 2>&1 </dev/null\n: > '" << m_started.string()
                               << "'\n"
                               << "n=0\nwhile [ -e '" << m_started.string() << "' ] && [ ! -e '"
                               << m_stop.string() << "' ] && [ $n -lt 600 ]; do\n"
                               << "  sleep 0.1; n=$((n + 1))\ndone\n";
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        std::ofstream(folder / "org.freedesktop.Notifications.service")
            << "[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=" << program.string() << "\n";
        auto bus = test::PrivateBus::start(folder.string());
        ASSERT_TRUE(bus.has_value()) << bus.error();
        m_bus = std::move(*bus);
        testing::NotificationTest::SetUp();
        toasts().use_client([this] { return bus_client(m_bus->address()); });
    }
    void TearDown() override {
        testing::NotificationTest::TearDown();
        m_server.reset();
        std::ofstream(m_stop) << "";
        m_bus.reset();
    }
    bool wait_for_start() const {
        return test::poll_until([&] { return std::filesystem::exists(m_started); }, std::chrono::seconds(30),
                                std::chrono::milliseconds(50));
    }

    test::TempFolder m_folder{"korvane-bus-services"};
    std::filesystem::path m_started = m_folder.path() / "started";
    std::filesystem::path m_stop = m_folder.path() / "stop";
    std::unique_ptr<test::PrivateBus> m_bus;
    std::unique_ptr<test::FakeNotificationServer> m_server;
};

TEST_F(NotificationActivationTest, AServerTheBusCanStartIsStartedByTheFirstToast) {
    // Asking for the permission starts nothing.
    EXPECT_EQ(call("desktop_notification_permission").result, R"("granted")");
    EXPECT_FALSE(std::filesystem::exists(m_started));

    std::future<headless::Answer> send = invoke("desktop_send_notification", send_args("r1", "thing-1"));
    ASSERT_TRUE(wait_for_start()) << "the bus did not start the notification server";
    auto server = test::FakeNotificationServer::start(
        {.bus_address = m_bus->address(), .body_markup = true, .answer_notify = true});
    ASSERT_TRUE(server.has_value()) << server.error();
    m_server = std::move(*server);
    std::optional<headless::Answer> answer = headless::wait_for(send, testing::kWait);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->result, "true") << answer->error_text();
    ASSERT_TRUE(m_server->wait_for_notifications(1, testing::kWait));

    // Its clicks count like any other server's.
    m_server->click(m_server->notifications()[0].id);
    ASSERT_TRUE(wait_for_presented(1));
    EXPECT_EQ(call("desktop_notification_ready").result, R"({"token":1,"thingId":"thing-1"})");
}

TEST(NotificationText, EscapingReplacesTheFiveCharactersAmpersandFirst) {
    static const struct {
        const char* text;
        const char* escaped;
    } cases[] = {
        {"a < b & c", "a &lt; b &amp; c"},
        {"&amp;", "&amp;amp;"},
        {R"("it's" > 1)", "&quot;it&apos;s&quot; &gt; 1"},
        {"plain 中文", "plain 中文"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(gtk::escape_toast_xml(c.text), c.escaped);
    }
}

}  // namespace
}  // namespace korvane::integrations
