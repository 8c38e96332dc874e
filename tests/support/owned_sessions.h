// What a test reads of a kind's live sessions and tombstones (desktop/owned_sessions.h); a poisoned
// part is not read (the read asserts). Any thread.
#pragma once

#include <cstddef>
#include <string>

#include "desktop/owned_sessions.h"

namespace korvane::test {

template <typename Session>
std::size_t live_count(desktop::OwnedSessions<Session>& sessions) {
    return sessions.live()
        .with_lock([](typename desktop::OwnedSessions<Session>::LiveMap& live) { return live.size(); })
        .value();
}

template <typename Session>
bool is_live(desktop::OwnedSessions<Session>& sessions, const std::string& id) {
    return sessions.live()
        .with_lock(
            [&](typename desktop::OwnedSessions<Session>::LiveMap& live) { return live.count(id) != 0; })
        .value();
}

template <typename Session>
std::size_t tombstone_count(desktop::OwnedSessions<Session>& sessions) {
    return sessions.cancelled()
        .with_lock([](desktop::SessionTombstoneMap& cancelled) { return cancelled.size(); })
        .value();
}

}  // namespace korvane::test
