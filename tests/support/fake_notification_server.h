// A small notification server for tests: owns org.freedesktop.Notifications on a bus, records every
// Notify, answers (or, when told, never answers) and sends ActionInvoked the way a desktop does when
// the user clicks a toast. And a private message bus (a dbus-daemon of the test's own), so that the
// tests never meet the desktop's real notification service.
//
// Threads: the server runs on a thread of its own with its own GLib main context; every method may be
// called from any thread. Lifetime: the destructor stops the server (requests it left unanswered get
// no answer) and, for the bus, ends the daemon.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace korvane::test {

// A dbus-daemon with the session configuration, started for one test fixture.
class PrivateBus {
public:
    // With `services_dir`, the bus starts the services described by the ".service" files there (and
    // no others) when a call names them; "bus.conf" is written there.
    static Result<std::unique_ptr<PrivateBus>> start(const std::string& services_dir = "");
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    const std::string& address() const { return m_address; }

private:
    PrivateBus(int pid, std::string address) : m_pid(pid), m_address(std::move(address)) {}
    int m_pid;
    std::string m_address;
};

// One Notify call as the server received it.
struct ReceivedNotification {
    std::string app_name;
    std::uint32_t replaces_id = 0;
    std::string app_icon;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    std::string desktop_entry;  // the "desktop-entry" hint, when given
    std::int32_t expire_timeout = 0;
    std::uint32_t id = 0;  // what the server answered (0 while unanswered)
};

struct FakeNotificationServerOptions {
    // The bus to serve on; empty: the session bus of the environment.
    std::string bus_address;
    // Whether GetCapabilities lists "body-markup".
    bool body_markup = true;
    // False: Notify calls are kept and never answered.
    bool answer_notify = true;
};

class FakeNotificationServer {
public:
    // Returns once the server owns its name.
    static Result<std::unique_ptr<FakeNotificationServer>> start(FakeNotificationServerOptions options);
    ~FakeNotificationServer();
    FakeNotificationServer(const FakeNotificationServer&) = delete;
    FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;

    std::vector<ReceivedNotification> notifications() const;
    // Waits until at least `count` Notify calls have arrived.
    bool wait_for_notifications(std::size_t count, std::chrono::milliseconds timeout) const;
    // The user clicks the toast `id`: ActionInvoked(id, action) from this server.
    void click(std::uint32_t id, const std::string& action = "default");
    // The same signal sent by another connection of the bus, as any program could send it.
    void click_from_another_sender(std::uint32_t id);

    struct Impl;

private:
    explicit FakeNotificationServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace korvane::test
