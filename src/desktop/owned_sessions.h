// OwnedSessions<Session>: the live sessions of one kind that pages begin under ids of their own
// choosing (downloads, uploads, sync subscriptions), each owned by the window and page generation
// that began it and cancellable by them, and the cancels that arrived for ids that were not live.
// What differs between the kinds (how many may live and for how long, how many cancels are kept,
// the page-visible texts) is their `SessionRules`; what a session holds beyond its owner, start and
// task is its kind's own (`Session` derives from `OwnedSession`).
//
// A cancel can overtake its own begin (a begin waits for the identity probe first), so a cancel of
// an id that is not live leaves a tombstone, which the next begin of that id consumes and fails on,
// instead of starting a session nobody wants. Tombstones are bounded and age out, measured on the
// application's clock; they are purged only when a cancel is about to record a new one.
//
// Two parts, each behind a lock of its own: the live sessions and the tombstones. When both are
// held, the live sessions are locked first and released last. No lock is held across a wait; a
// session's task is aborted, and the session dropped, after the locks are let go. A poisoned part
// answers "DESKTOP_STATE_UNAVAILABLE" to the commands that need it and is skipped by the sweep and
// by a session's removal at its end.
//
// Threads: any. Lifetime: held by its kind's managed state, registered once when the application
// is built and never replaced.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "desktop/missing_state.h"
#include "framework/abort.h"
#include "framework/clock.h"

namespace korvane::desktop {

// A cancel that finds the tombstones full, for the transfers and the bridge alike (the sync
// subscriptions answer a text of their own).
inline constexpr const char* kCancelBusy = "DESKTOP_CANCEL_BUSY";

// Who began a session or cancelled an id: the window's label and the page's generation.
struct SessionOwner {
    std::string label;
    std::uint64_t generation = 0;
    friend bool operator==(const SessionOwner&, const SessionOwner&) = default;
};

// What every kind's session holds; a kind adds its own members by deriving from it.
struct OwnedSession {
    SessionOwner owner;
    fw::MonoTime started;
    // The session's task. Its identity also tells this session from a later one under the same id.
    fw::AbortHandle task;
};

// A cancel of an id that was not live.
struct SessionTombstone {
    SessionOwner owner;
    fw::MonoTime recorded_at;
};

using SessionTombstoneMap = std::map<std::string, SessionTombstone>;

struct SessionRules {
    std::size_t max_live = 0;
    // A live session older than this is purged by the next begin; none is when absent.
    std::optional<std::chrono::seconds> max_age;
    std::size_t max_tombstones = 0;
    // A tombstone this old or older is purged when a cancel records the next one.
    std::chrono::seconds tombstone_lifetime{0};
    std::size_t max_id_bytes = 0;

    // An id that is empty or longer than `max_id_bytes`.
    const char* id_invalid = nullptr;
    // A begin that meets its caller's own tombstone.
    const char* cancelled = nullptr;
    // A session or tombstone of another window or generation.
    const char* owner_mismatch = nullptr;
    // A begin while `max_live` sessions live, or the id is live already.
    const char* busy = nullptr;
    // A command on an id that is not live.
    const char* not_found = nullptr;
    // A cancel that would record tombstone number `max_tombstones + 1`.
    const char* cancel_busy = nullptr;

    Result<void> check_id(std::string_view id) const {
        if (id.empty() || id.size() > max_id_bytes) return Err(id_invalid);
        return {};
    }
};

// The tombstone half, the same for every kind (owned_sessions.cpp). The caller holds the lock.
// `consume_tombstone`: nothing when `id` has none; else removes it, whatever its age, so it stops
// only this one begin, and answers `cancelled` for the caller's own, `owner_mismatch` for another's.
Result<void> consume_tombstone(SessionTombstoneMap& cancelled, const SessionRules& rules,
                               const std::string& id, const SessionOwner& owner);
// Purges the aged tombstones, then records one for `id` unless the table is full (`cancel_busy`).
Result<void> record_tombstone(SessionTombstoneMap& cancelled, const SessionRules& rules,
                              const std::string& id, const SessionOwner& owner, fw::MonoTime now);

template <typename Session>
class OwnedSessions {
    static_assert(std::is_base_of_v<OwnedSession, Session>, "a session derives from OwnedSession");

public:
    using LiveMap = std::map<std::string, Session>;

    explicit OwnedSessions(const SessionRules& rules) : m_rules(rules) {}
    OwnedSessions(const OwnedSessions&) = delete;
    OwnedSessions& operator=(const OwnedSessions&) = delete;

    const SessionRules& rules() const { return m_rules; }
    Guarded<LiveMap>& live() { return m_live; }
    Guarded<SessionTombstoneMap>& cancelled() { return m_cancelled; }
    bool is_poisoned() const { return m_live.is_poisoned() || m_cancelled.is_poisoned(); }

    // Registers `session` under `id`: consumes a tombstone of the id (and fails on it), purges the
    // sessions past their age, refuses a full table or a live id, and only then calls `start()`,
    // which starts the session's task, and registers the session, under one hold of the live lock:
    // a cancel either finds the session or has left its tombstone before it, and the task's own
    // removal at its end comes after the registration. On a refusal `start` is not called and the
    // session is dropped.
    template <typename Start>
    Result<void> admit(const std::string& id, Session session, Start&& start) {
        std::vector<Session> purged;
        Result<void> admitted =
            m_live.with_lock_or(kDesktopStateUnavailable, [&](LiveMap& live) -> Result<void> {
                TRY(m_cancelled.with_lock_or(kDesktopStateUnavailable, [&](SessionTombstoneMap& cancelled) {
                    return consume_tombstone(cancelled, m_rules, id, session.owner);
                }));
                if (m_rules.max_age) {
                    for (auto entry = live.begin(); entry != live.end();) {
                        if (session.started - entry->second.started > *m_rules.max_age) {
                            purged.push_back(std::move(entry->second));
                            entry = live.erase(entry);
                        } else {
                            ++entry;
                        }
                    }
                }
                if (live.size() >= m_rules.max_live || live.count(id) != 0) return Err(m_rules.busy);
                start();
                live.emplace(id, std::move(session));
                return {};
            });
        abort_all(purged);
        return admitted;
    }

    // Runs `step(Session&)` on the caller's own live session under the live lock and answers what
    // it answers: `not_found` when `id` is not live, `owner_mismatch` when another owns it.
    template <typename Step>
    auto with_own(const std::string& id, const SessionOwner& owner, Step&& step) {
        using Answer = std::invoke_result_t<Step, Session&>;
        return m_live.with_lock_or(kDesktopStateUnavailable, [&](LiveMap& live) -> Answer {
            auto entry = live.find(id);
            if (entry == live.end()) return Err(m_rules.not_found);
            if (entry->second.owner != owner) return Err(m_rules.owner_mismatch);
            return step(entry->second);
        });
    }

    // Stops the caller's own live session (`owner_mismatch` for another's), or leaves a tombstone for
    // an id that is not live: its begin may still be on the way (or the session has ended).
    Result<void> cancel(const std::string& id, const SessionOwner& owner, fw::MonoTime now) {
        std::vector<Session> stopped;
        Result<void> cancelled =
            m_live.with_lock_or(kDesktopStateUnavailable, [&](LiveMap& live) -> Result<void> {
                if (auto entry = live.find(id); entry != live.end()) {
                    if (entry->second.owner != owner) return Err(m_rules.owner_mismatch);
                    stopped.push_back(std::move(entry->second));
                    live.erase(entry);
                    return {};
                }
                return m_cancelled.with_lock_or(
                    kDesktopStateUnavailable, [&](SessionTombstoneMap& tombstones) {
                        return record_tombstone(tombstones, m_rules, id, owner, now);
                    });
            });
        abort_all(stopped);
        return cancelled;
    }

    // Takes the session under `id` out when it is still the one of `task` (a later session under the
    // same id is left alone), without aborting it. A poisoned lock takes nothing.
    std::optional<Session> take_if_current(const std::string& id, const fw::AbortHandle& task) {
        std::optional<Session> taken;
        (void)m_live.with_lock([&](LiveMap& live) {
            auto entry = live.find(id);
            if (entry == live.end() || !(entry->second.task == task)) return;
            taken = std::move(entry->second);
            live.erase(entry);
        });
        return taken;
    }

    // Part of the identity sweeps: aborts every live session and forgets every tombstone. The
    // tombstones go under the live lock, so that no begin can consume one of the old identity between
    // the two steps; a poisoned part is skipped. Never fails.
    void cancel_all() {
        std::vector<Session> ended;
        const auto forget = [](SessionTombstoneMap& cancelled) { cancelled.clear(); };
        const bool live_usable = m_live
                                     .with_lock([&](LiveMap& live) {
                                         for (auto& [id, session] : live)
                                             ended.push_back(std::move(session));
                                         live.clear();
                                         (void)m_cancelled.with_lock(forget);
                                     })
                                     .has_value();
        if (!live_usable) (void)m_cancelled.with_lock(forget);
        abort_all(ended);
    }

private:
    static void abort_all(std::vector<Session>& sessions) {
        for (const Session& session : sessions)
            session.task.abort();
        sessions.clear();
    }

    const SessionRules m_rules;
    Guarded<LiveMap> m_live;
    Guarded<SessionTombstoneMap> m_cancelled;
};

}  // namespace korvane::desktop
