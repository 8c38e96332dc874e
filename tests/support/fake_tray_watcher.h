// A tray host's watcher for tests, beside the fake notification server: the other desktop service the
// tray and the toasts meet on the session bus.
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>
#include <vector>

namespace korvane::test {

// A tray host's StatusNotifierWatcher on `bus`: records the items that register (by bus name; for an
// item that registers by object path, its sender). With `host_registered` it answers
// IsStatusNotifierHostRegistered, and set_host_registered changes the answer and says so with the
// watcher's signal; without, it has no such property. Main loop of the calling thread.
class FakeWatcher {
public:
    explicit FakeWatcher(GDBusConnection* bus, std::optional<bool> host_registered = std::nullopt);
    ~FakeWatcher();
    FakeWatcher(const FakeWatcher&) = delete;
    FakeWatcher& operator=(const FakeWatcher&) = delete;

    void set_host_registered(bool registered);

    std::vector<std::string> registered;
    int host_queries = 0;

private:
    GDBusConnection* m_bus;
    std::optional<bool> m_host_registered;
    guint m_object = 0;
    guint m_owner = 0;
};

}  // namespace korvane::test
