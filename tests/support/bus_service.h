// One D-Bus object for the fake desktop services of the tests: served under a well-known name on a
// thread of its own with its own GLib main context, so that a caller that blocks its main thread on a
// call still gets an answer.
//
// Threads: start() and the destructor on the test's thread; the method handler and `on_stopped` on
// the service's thread; connection() may be used from any thread (to emit signals).
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace korvane::test {

struct BusObject {
    // The bus to serve on; empty: the session bus of the environment.
    std::string bus_address;
    // The well-known name it owns, and the object's path and introspection (one <node> with the
    // object's one interface).
    std::string name;
    std::string path;
    std::string introspection;
    // Answers the object's method calls; `data` is handed to it.
    GDBusInterfaceMethodCallFunc on_method = nullptr;
    void* data = nullptr;
    // Once the service's loop has ended, before its object and connection go: drops what the
    // handler kept (calls it left unanswered).
    std::function<void()> on_stopped;
    // The service as errors name it ("the file manager").
    std::string what;
};

class BusService {
public:
    // Returns once the service owns its name, or why it does not.
    static Result<std::unique_ptr<BusService>> start(BusObject object,
                                                     std::chrono::seconds timeout = std::chrono::seconds(20));
    // Releases the name and ends the thread; calls not answered by then get no answer.
    ~BusService();
    BusService(const BusService&) = delete;
    BusService& operator=(const BusService&) = delete;

    // The service's connection, while it lives.
    GDBusConnection* connection() const;

    struct State;

private:
    explicit BusService(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

// A new connection to the message bus at `address` (empty: the session bus of the environment), or
// nullptr with `error` set. The caller closes and unrefs it.
GDBusConnection* connect_to_bus(const std::string& address, std::string& error);

}  // namespace korvane::test
