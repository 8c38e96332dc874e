/*
 * Keeps cancels that found no live session, one per id, until a begin consumes them or they age
 * out.
 */
#include "desktop/owned_sessions.h"

namespace korvane::desktop {

Result<void> consume_tombstone(SessionTombstoneMap& cancelled, const SessionRules& rules,
                               const std::string& id, const SessionOwner& owner) {
    auto tombstone = cancelled.find(id);
    if (tombstone == cancelled.end()) return {};
    // Compared before the erase, which invalidates the iterator.
    const bool own = tombstone->second.owner == owner;
    cancelled.erase(tombstone);
    return Err(own ? rules.cancelled : rules.owner_mismatch);
}

Result<void> record_tombstone(SessionTombstoneMap& cancelled, const SessionRules& rules,
                              const std::string& id, const SessionOwner& owner, fw::MonoTime now) {
    // Purging first frees room: with a limit of 2 and one of two entries aged, the new cancel
    // fits.
    std::erase_if(cancelled, [&](const auto& item) {
        return now - item.second.recorded_at >= rules.tombstone_lifetime;
    });
    if (cancelled.size() >= rules.max_tombstones) return Err(rules.cancel_busy);
    // A repeated cancel replaces the owner and restarts the age.
    cancelled.insert_or_assign(id, SessionTombstone{owner, now});
    return {};
}

}  // namespace korvane::desktop
