// The dev service's stand-in for the planner's things, lists and sync stream, so the embedded front
// end's local entry has a service to sync with:
//
// - POST "/api/trpc/<procedures>" with "?batch=1" ({"0": {"json": input}, ...}, answered with an
//   array of envelopes) or without it ({"json": input}, one envelope), for the signed-in user:
//     things.list {since: cursor | null}  -> {things, deleted, cursor, more}: what changed after
//                                            `since`, oldest change first, at most 1,000 changes a
//                                            page; `more` says another page follows from `cursor`
//     things.upsert {things: [...]}       -> {things: [{id, revision}]}: the rows now stored
//     things.delete {ids: [...]}          -> {deleted: n}
//     lists.list                          -> {lists: [{id, name, kind, parentId}]}
//     lists.create {name, kind, parentId} -> the new list
//   A first call for a user seeds a few things due today and two lists in a folder. Nobody signed
//   in gets 401 UNAUTHORIZED; any other procedure goes to set_more_procedures's stand-in (the AI
//   tools' devices, dev_connect.h), and one that nobody serves gets 404 NOT_FOUND.
// - GET "/api/sync/events": a text/event-stream for the signed-in user: a "ping" at once and every
//   15 s, and a "changed" event ({"at": ms}) whenever one of the user's things changes; 401 without
//   a session.
// - POST "/dev/things/changes?user=<id>&count=<n>" (not under /api/, so not recorded): n changes
//   "from another device" in a row, for tests of a sync burst.
// - POST "/dev/things/seed?user=<id>&count=<n>" (not recorded): an account of n more things at
//   once, spread as a real account holds them (one in fifty due today, the rest in the inbox, the
//   lists or ahead, many of them done), for the benchmarks and tests of a large account.
// - POST "/dev/things/expire?user=<id>&expired=1|0": while set, the service no longer accepts the
//   user's sessions: the procedures answer 401 UNAUTHORIZED, and the session endpoint and a new
//   stream 401 (dev_service.cpp asks `expired`). A new sign-in of the user clears it, as a fresh
//   session would be accepted.
//
// Threads: the handlers run on the server's threads; one lock guards the data, and stream handlers
// wait on its condition in short slices so that a stopping server ends them promptly.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"

namespace httplib {
class Server;
struct Request;
}  // namespace httplib

namespace korvane::devservice {

class DevSessions;

// Today's date where the service runs ("2026-05-01"): the do time of the seeded things, and of a
// thing a test makes to show up in today's list.
std::string today();

// The answer of a procedure that another stand-in serves through the things' procedure route: its
// value, or a failure with the service's message, error code and HTTP status.
struct ProcedureAnswer {
    Json value;
    int status = 200;
    std::string code;  // empty on success
    std::string message;

    static ProcedureAnswer success(Json value) { return {std::move(value), 200, {}, {}}; }
    static ProcedureAnswer failure(std::string message, std::string code, int status) {
        return {Json(), status, std::move(code), std::move(message)};
    }
};

// Another stand-in's procedures: the answer for the user's call, or none when the procedure is not
// one of its own.
using MoreProcedures = std::function<std::optional<ProcedureAnswer>(
    const std::string& user_id, const std::string& procedure, const Json& input)>;

class DevThings {
public:
    explicit DevThings(DevSessions& sessions);

    // `record` is called for every request under "/api/" (the service's request log).
    void register_routes(httplib::Server& server, std::function<void(const httplib::Request&)> record);
    // Asked for every procedure that is none of the things' and lists' (before the route serves).
    void set_more_procedures(MoreProcedures more) { m_more_procedures = std::move(more); }

    // The user's stored things (tests).
    std::vector<Json> things(const std::string& user_id) const;

    // Whether the service stops accepting the user's sessions ("/dev/things/expire").
    bool expired(const std::string& user_id) const;
    void set_expired(const std::string& user_id, bool expired);

    // Adds `count` things to the user's account, spread as "/dev/things/seed" says; false for a count
    // outside 1 to 100,000.
    bool seed(const std::string& user_id, int count);

private:
    struct Account {
        std::map<std::string, Json> things;               // by id
        std::map<std::string, std::uint64_t> changed_at;  // id -> sequence of its last change
        std::map<std::string, std::uint64_t> deleted_at;  // id -> sequence of its deletion
        std::map<std::uint64_t, std::string> changes;     // sequence -> id (changes and deletions)
        Json lists = Json::array();
        bool expired = false;       // the user's sessions are refused
        std::uint64_t version = 0;  // raised at every change, watched by the user's streams
    };

    std::optional<std::string> user_of(const httplib::Request& request) const;
    Account& account(const std::string& user_id);                 // seeds a new one; m_mutex held
    void touch(Account& account, const std::string& id);          // m_mutex held
    bool forget(Account& account, const std::string& id);         // m_mutex held; false when not held
    Json list_page(Account& account, std::uint64_t since) const;  // m_mutex held
    Json call(const std::string& user_id, const std::string& procedure, const Json& input, int& status);

    DevSessions& m_sessions;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, Account> m_accounts;
    std::uint64_t m_sequence = 0;
    MoreProcedures m_more_procedures;
};

}  // namespace korvane::devservice
