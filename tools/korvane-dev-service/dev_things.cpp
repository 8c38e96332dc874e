/*
 * Keeps each user's things and lists in memory and serves them over HTTP through named procedures,
 * an event stream and a few test endpoints. Changes to things get a number from one sequence
 * shared by all accounts, and a client reads them in pages by sending back the last cursor it was
 * given. The same changes raise the account's version, and the stream handlers compare it with the
 * version they last saw to decide whether to announce a change. One mutex guards all accounts.
 * Writers release it before they notify the condition variable, so that a woken stream can take it
 * at once.
 */
#include "dev_things.h"

#define CPPHTTPLIB_OPENSSL_SUPPORT
#include <httplib.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/random_id.h"
#include "dev_auth.h"
#include "dev_http.h"

namespace korvane::devservice {

namespace {

// The moment `days` days from now, written by strftime's `format` in local time or in UTC.
std::string format_moment(int days, const char* format, bool local) {
    // The reentrant conversions below fill a local struct; handlers run on several threads, and
    // plain localtime or gmtime would share one static buffer between them.
    const std::time_t then = std::time(nullptr) + static_cast<std::time_t>(days) * 24 * 60 * 60;
    std::tm parts{};
    if (local)
        localtime_r(&then, &parts);
    else
        gmtime_r(&then, &parts);
    // Large enough for the longest format used here: the UTC timestamp takes 24 characters and the
    // terminator. A longer format needs a larger buffer, since strftime leaves the contents
    // unspecified when the text does not fit.
    char text[32];
    std::strftime(text, sizeof text, format, &parts);
    return text;
}

// The local date `days` after today ("2026-05-31").
std::string date_after(int days) {
    return format_moment(days, "%Y-%m-%d", true);
}

}  // namespace

// Outside the unnamed namespace because the header declares it for other code.
std::string today() {
    return date_after(0);
}

namespace {

using namespace std::chrono_literals;

// The longest a stream handler waits for a change before it returns to the server.
constexpr auto kStreamSlice = 500ms;
// Checked once per slice, so a ping on a quiet stream can come up to about half a second late.
constexpr auto kPingEvery = 15s;
// A larger upsert is refused as a whole with 400, not cut down to this size.
constexpr std::size_t kMaxThingsPerCall = 1000;
// Changes in one answer of things.list: an account of any size reaches the page in pieces that it
// stores and shows one by one (about 0.5 MB of JSON each).
constexpr std::size_t kListPage = 1000;
constexpr int kMaxSeed = 100'000;

// Wall-clock time for the "at" of a change event; the stream's ping interval is measured on the
// steady clock, which clock adjustments do not move.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The milliseconds are literal zeros, so things made within the same second carry equal
// timestamps.
std::string iso_now() {
    return format_moment(0, "%Y-%m-%dT%H:%M:%S.000Z", false);
}

// Builds a complete thing at revision 1. The do date is the local day while the timestamps are
// UTC, so the two can name different days around midnight. A done thing counts as completed at the
// moment it was made; an open one has null there.
Json thing(const std::string& owner, const std::string& title, std::int64_t position, bool done) {
    const std::string at = iso_now();
    return Json{{"id", random_id_hex()},
                {"ownerId", owner},
                {"kind", "task"},
                {"role", nullptr},
                {"source", nullptr},
                {"title", title},
                {"note", ""},
                {"attachments", Json::array()},
                {"listId", nullptr},
                {"tags", Json::array()},
                {"doAt", today()},
                {"reminderRules", Json::array()},
                {"completedAt", done ? Json(at) : Json()},
                {"position", position},
                {"createdAt", at},
                {"updatedAt", at},
                {"revision", 1}};
}

// Wraps a value in the success envelope, {"result": {"data": {"json": value}}}.
Json result(Json value) {
    return Json{{"result", Json{{"data", Json{{"json", std::move(value)}}}}}};
}

Json error(const std::string& message, const std::string& code, int status) {
    return Json{{"error", Json{{"json", Json{{"message", message},
                                             {"code", -32600},
                                             {"data", Json{{"code", code}, {"httpStatus", status}}}}}}}};
}

// A thing as the front end sends it, reduced to the fields the service keeps; nullopt when it is
// not a thing of `owner`.
std::optional<Json> accepted_thing(const Json& input, const std::string& owner) {
    // The object test must come first, because value() throws on any other JSON type. A missing
    // ownerId reads as null, which differs from the owner, so such a row is refused too.
    if (!input.is_object() || !input.value("id", Json()).is_string() ||
        input.value("ownerId", Json()) != owner)
        return std::nullopt;
    const std::string id = input["id"].get<std::string>();
    // The id is limited to 100 bytes, not characters. A missing, negative or fractional revision
    // is refused, so the comparison in things.upsert works on unsigned numbers.
    if (id.empty() || id.size() > 100 || !input.value("revision", Json()).is_number_unsigned())
        return std::nullopt;
    // Only keys that are present are copied and unknown ones are dropped. Since the upsert stores
    // this object in place of the old one, a field the client leaves out is gone afterwards rather
    // than merged.
    Json kept = Json::object();
    for (const char* key :
         {"id", "ownerId", "kind", "role", "source", "title", "note", "attachments", "listId", "tags", "doAt",
          "reminderRules", "completedAt", "position", "createdAt", "updatedAt", "revision"}) {
        if (input.contains(key)) kept[key] = input[key];
    }
    return kept;
}

// An empty piece between two separators is kept, but a trailing separator adds none: "a,,b" gives
// "a", "", "b", and "a," gives just "a".
std::vector<std::string> split(const std::string& text, char by) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, by);)
        parts.push_back(part);
    return parts;
}

// The test endpoints ("/dev/things/...") take their arguments from the query alone, so a person calls
// them without a body (`curl -X POST URL` sends no Content-Length). httplib refuses such a POST with
// 400 before an ordinary handler runs; one registered with a content reader is reached, and reads
// and drops a body that comes all the same.
void post_without_body(httplib::Server& server, const std::string& path,
                       std::function<void(const httplib::Request&, httplib::Response&)> handler) {
    server.Post(path,
                [handler = std::move(handler)](const httplib::Request& request, httplib::Response& response,
                                               const httplib::ContentReader& content) {
                    // The reader is called only when a header announces a body. Its callback
                    // returns true to go on to the end of the body; false would break off the
                    // read.
                    if (request.has_header("Content-Length") || request.has_header("Transfer-Encoding"))
                        content([](const char*, size_t) { return true; });
                    handler(request, response);
                });
}

}  // namespace

// Only a reference is kept, so the sessions object must outlive this one.
DevThings::DevThings(DevSessions& sessions) : m_sessions(sessions) {}

std::optional<std::string> DevThings::user_of(const httplib::Request& request) const {
    return m_sessions.user_of_cookie(request.get_header_value("Cookie"));
}

// Finds or creates the account, so merely asking for a user seeds one. The returned reference
// stays valid while other accounts are added, because std::map does not move its elements, but it
// may be used only under the lock.
DevThings::Account& DevThings::account(const std::string& user_id) {
    auto [found, fresh] = m_accounts.try_emplace(user_id);
    Account& held = found->second;
    if (fresh) {
        // The seeded things go through touch() like any other change, so a first things.list from
        // cursor 0 delivers them.
        for (const auto& [title, done] : std::vector<std::pair<std::string, bool>>{
                 {"欢迎使用 Korvane 桌面版", false}, {"Plan the week", false}, {"整理收集箱", true}}) {
            Json seeded = thing(user_id, title, static_cast<std::int64_t>(held.things.size()) + 1, done);
            // Copied out first, because the emplace below moves the object away and touch() still
            // needs the id.
            const std::string id = seeded["id"];
            held.things.emplace(id, std::move(seeded));
            touch(held, id);
        }
        // Made ahead of the lists because the second entry names this id as its parent.
        const std::string folder = random_id_hex();
        held.lists.push_back(
            Json{{"id", folder}, {"name", "工作"}, {"kind", "folder"}, {"parentId", nullptr}});
        held.lists.push_back(
            Json{{"id", random_id_hex()}, {"name", "项目"}, {"kind", "list"}, {"parentId", folder}});
        held.lists.push_back(
            Json{{"id", random_id_hex()}, {"name", "Personal"}, {"kind", "list"}, {"parentId", nullptr}});
    }
    return held;
}

// Records a change under a new sequence number and drops the id's earlier entry, so each id stands
// in the change log at most once. A thing changed at 4 and again at 9 is listed once, at 9.
// Clearing the deletion entry too lets a deleted id come back as a live thing.
void DevThings::touch(Account& held, const std::string& id) {
    for (auto* at : {&held.changed_at, &held.deleted_at}) {
        auto found = at->find(id);
        if (found == at->end()) continue;
        held.changes.erase(found->second);
        at->erase(found);
    }
    held.changed_at[id] = ++m_sequence;
    held.changes[m_sequence] = id;
    ++held.version;
}

// Deleting an id that is not held uses no sequence number and wakes no stream. Otherwise the id
// stays in the log as a deletion, so that clients who still have the thing learn that it is gone.
// No older deletion entry needs clearing here, since touch() removed it when the thing was stored.
bool DevThings::forget(Account& held, const std::string& id) {
    if (!held.things.erase(id)) return false;
    if (auto found = held.changed_at.find(id); found != held.changed_at.end()) {
        held.changes.erase(found->second);
        held.changed_at.erase(found);
    }
    held.deleted_at[id] = ++m_sequence;
    held.changes[m_sequence] = id;
    ++held.version;
    return true;
}

// The changes after `since`, oldest first, up to a page. The cursor is the last change answered, or
// the service's sequence when nothing of the account is left after it.
Json DevThings::list_page(Account& held, std::uint64_t since) const {
    Json listed = Json::array();
    Json deleted = Json::array();
    std::uint64_t cursor = since;
    // upper_bound starts strictly after `since`, so the change a client's cursor names is not sent
    // again.
    auto at = held.changes.upper_bound(since);
    for (std::size_t n = 0; at != held.changes.end() && n < kListPage; ++at, ++n) {
        cursor = at->first;
        // Whether an entry is a change or a deletion is decided by whether the thing is held now;
        // the log itself stores only the id.
        if (auto thing = held.things.find(at->second); thing != held.things.end())
            listed.push_back(thing->second);
        else
            deleted.push_back(at->second);
    }
    // With 2,500 changes the pages hold 1,000, 1,000 and 500, and `more` is true, true, false.
    // With exactly 1,000 the first page is already the last. The final cursor may skip numbers
    // used by other accounts; nothing of this account is lost, as its next change gets a higher
    // number.
    const bool more = at != held.changes.end();
    return Json{{"things", std::move(listed)},
                {"deleted", std::move(deleted)},
                {"cursor", std::to_string(more ? cursor : m_sequence)},
                {"more", more}};
}

// Checks the count before touching the account. For a user not seen before, account() first adds
// its own three things, so the total is then count + 3.
bool DevThings::seed(const std::string& user_id, int count) {
    if (count < 1 || count > kMaxSeed) return false;
    {
        std::lock_guard lock(m_mutex);
        Account& held = account(user_id);
        // The leading null stands for "in no list", so part of the things stay outside the lists.
        // Folders are left out, as things are put only into entries of kind "list".
        std::vector<Json> lists{Json()};
        for (const Json& list : held.lists)
            if (list.value("kind", "") == "list") lists.push_back(list["id"]);
        // One thing made in full, then copied and changed where the things differ (tens of thousands
        // are made at once).
        const Json open = thing(user_id, "", 0, false);
        const Json done = thing(user_id, "", 0, true);
        for (int i = 0; i < count; ++i) {
            // Every fiftieth thing is due today, and every fourth of those is done: of 0, 50, 100
            // and 150 only 150 is. Among the others each index divisible by 3 is done.
            const bool today_one = i % 50 == 0;
            Json added = (today_one ? i / 50 % 4 == 3 : i % 3 == 0) ? done : open;
            const std::string id = random_id_hex();
            added["id"] = id;
            // Continues after the things already held, including those added earlier in this loop.
            added["position"] = static_cast<std::int64_t>(held.things.size()) + 1;
            if (today_one) {
                added["title"] = "今天 #" + std::to_string(i / 50 + 1);
            } else {
                added["title"] = "事项 #" + std::to_string(i + 1);
                // Index 7 in a new account, with null and two lists to choose from, is open, gets
                // the first list (7 % 3 = 1) and is due in 8 days. The offset runs from 1 to 365,
                // so none of these falls on today; indexes not divisible by 7 get no date.
                added["listId"] = lists[static_cast<std::size_t>(i) % lists.size()];
                added["doAt"] = i % 7 == 0 ? Json(date_after(1 + i % 365)) : Json();
            }
            held.things.emplace(id, std::move(added));
            touch(held, id);
        }
    }
    // All streams share one condition, so all are woken, and each checks the version of its own
    // account.
    m_changed.notify_all();
    return true;
}

// Returns copies in order of id, not of position or change. The lookup uses find() and so seeds
// nothing: an unknown user gives an empty vector.
std::vector<Json> DevThings::things(const std::string& user_id) const {
    std::lock_guard lock(m_mutex);
    std::vector<Json> all;
    auto found = m_accounts.find(user_id);
    if (found == m_accounts.end()) return all;
    for (const auto& [id, value] : found->second.things)
        all.push_back(value);
    return all;
}

// Takes the lock itself, so code that already holds it, such as call(), reads the account's flag
// directly; the mutex is not recursive.
bool DevThings::expired(const std::string& user_id) const {
    std::lock_guard lock(m_mutex);
    auto found = m_accounts.find(user_id);
    return found != m_accounts.end() && found->second.expired;
}

void DevThings::set_expired(const std::string& user_id, bool expired) {
    std::lock_guard lock(m_mutex);
    // Clearing it seeds no account for a user who has none yet.
    if (!expired && !m_accounts.contains(user_id)) return;
    account(user_id).expired = expired;
}

// Runs one procedure under the lock and returns its envelope. `status` is written only on failure,
// so the caller must set it to 200 beforehand.
Json DevThings::call(const std::string& user_id, const std::string& procedure, const Json& input,
                     int& status) {
    std::unique_lock lock(m_mutex);
    Account& held = account(user_id);
    if (held.expired) {
        status = 401;
        return error("session expired", "UNAUTHORIZED", 401);
    }
    if (procedure == "things.list") {
        // A cursor that is missing, null or not a number counts as 0, which lists the account from
        // its beginning.
        std::uint64_t since = 0;
        if (input.is_object() && input.value("since", Json()).is_string()) {
            try {
                since = std::stoull(input["since"].get<std::string>());
            } catch (...) {
                since = 0;
            }
        }
        return result(list_page(held, since));
    }
    if (procedure == "things.upsert") {
        // A missing "things" counts as an empty list and succeeds; only a value of another type or
        // too many rows gives 400.
        const Json rows = input.is_object() ? input.value("things", Json::array()) : Json::array();
        if (!rows.is_array() || rows.size() > kMaxThingsPerCall) {
            status = 400;
            return error("expected {things: [...]}", "BAD_REQUEST", 400);
        }
        Json stored = Json::array();
        for (const Json& row : rows) {
            std::optional<Json> kept = accepted_thing(row, user_id);
            // A refused row does not fail the call. The client sees it by its absence from the
            // answer.
            if (!kept) continue;
            const std::string id = (*kept)["id"];
            auto existing = held.things.find(id);
            // The newer revision wins; an older one is answered with what the service holds.
            if (existing == held.things.end() ||
                existing->second.value("revision", 0u) <= kept->value("revision", 0u)) {
                held.things[id] = *kept;
                touch(held, id);
            }
            stored.push_back(Json{{"id", id}, {"revision", held.things[id]["revision"]}});
        }
        lock.unlock();
        m_changed.notify_all();
        return result(Json{{"things", stored}});
    }
    if (procedure == "things.delete") {
        const Json ids = input.is_object() ? input.value("ids", Json::array()) : Json::array();
        std::size_t count = 0;
        // Unknown ids and repeats within the call are not counted, as forget() returns false for
        // them.
        for (const Json& id : ids)
            if (id.is_string() && forget(held, id.get<std::string>())) ++count;
        lock.unlock();
        m_changed.notify_all();
        return result(Json{{"deleted", count}});
    }
    if (procedure == "lists.list") return result(Json{{"lists", held.lists}});
    if (procedure == "lists.create") {
        const std::string name = input.is_object() ? input.value("name", "") : "";
        if (name.empty() || name.size() > 200) {
            status = 400;
            return error("expected {name, kind, parentId}", "BAD_REQUEST", 400);
        }
        // Input is known to be an object here, since anything else left the name empty above. Any
        // kind but "folder" becomes "list", and a parentId that is not a string becomes null.
        Json list{{"id", random_id_hex()},
                  {"name", name},
                  {"kind", input.value("kind", "list") == "folder" ? "folder" : "list"},
                  {"parentId", input.value("parentId", Json()).is_string() ? input["parentId"] : Json()}};
        // Lists are not part of the change log: this raises no version and sends no stream event,
        // and clients see the new list through lists.list.
        held.lists.push_back(list);
        return result(list);
    }
    // The hook runs with m_mutex held, so it must not call back into the members that take the
    // lock, such as things(), expired() or seed(). An empty optional falls through to the 404
    // below.
    if (m_more_procedures) {
        if (std::optional<ProcedureAnswer> answered = m_more_procedures(user_id, procedure, input)) {
            if (answered->code.empty()) return result(std::move(answered->value));
            status = answered->status;
            return error(answered->message, answered->code, answered->status);
        }
    }
    status = 404;
    return error("no procedure " + procedure, "NOT_FOUND", 404);
}

// The handlers capture `this`, so this object must outlive the server's use of them.
void DevThings::register_routes(httplib::Server& server,
                                std::function<void(const httplib::Request&)> record) {
    server.Post(R"(/api/trpc/([A-Za-z0-9_.,]+))", [this, record](const httplib::Request& request,
                                                                 httplib::Response& response) {
        // Recorded before the session check, so refused requests are in the log too.
        record(request);
        const std::optional<std::string> user = user_of(request);
        if (!user) {
            answer_json(response, 401, error("not signed in", "UNAUTHORIZED", 401));
            return;
        }
        const std::vector<std::string> procedures = split(request.matches[1].str(), ',');
        // Parsing without exceptions: malformed text gives a discarded value, which the check
        // below answers with 400.
        const Json body = Json::parse(request.body, nullptr, false);
        const bool batch = request.has_param("batch");
        if (body.is_discarded() || !body.is_object() || procedures.empty() || procedures.size() > 20) {
            answer_json(response, 400, error("bad request", "BAD_REQUEST", 400));
            return;
        }
        int status = 200;
        if (!batch) {
            const Json answer = call(*user, procedures[0], body.value("json", Json()), status);
            answer_json(response, status, answer);
            return;
        }
        // One status for the batch when every call had it, else 207 (each envelope tells its own).
        Json answers = Json::array();
        std::optional<int> shared;
        for (std::size_t i = 0; i < procedures.size(); ++i) {
            // Inputs are keyed by position, "0" for the first procedure. A missing entry reaches
            // call() as null.
            const Json input = body.value(std::to_string(i), Json::object()).value("json", Json());
            int one = 200;
            answers.push_back(call(*user, procedures[i], input, one));
            // Statuses 200, 200, 404 give 200, 200, then 207. The 207 is carried on in `shared`,
            // so a later 200 differs from it and the batch stays at 207.
            status = shared && *shared != one ? 207 : one;
            shared = status;
        }
        answer_json(response, status, answers);
    });

    server.Get("/api/sync/events", [this, record](const httplib::Request& request,
                                                  httplib::Response& response) {
        record(request);
        const std::optional<std::string> user = user_of(request);
        if (!user) {
            answer_json(response, 401, Json{{"error", "not signed in"}});
            return;
        }
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(m_mutex);
            const Account& held = account(*user);
            if (held.expired) {
                answer_json(response, 401, Json{{"error", "session expired"}});
                return;
            }
            // Taken before the stream starts, so a change made between here and the first wait
            // still differs from it and is announced.
            seen = held.version;
        }
        response.set_header("Cache-Control", "no-store");
        // The provider is called again and again for one stream, so what it must remember between
        // calls lives in this shared state.
        struct StreamState {
            std::uint64_t seen;
            bool greeted = false;
            std::chrono::steady_clock::time_point last_write = std::chrono::steady_clock::now();
        };
        auto stream = std::make_shared<StreamState>(StreamState{seen});
        response.set_chunked_content_provider(
            "text/event-stream", [this, user = *user, stream](std::size_t, httplib::DataSink& sink) {
                // Hands back the sink's result, so a failed write ends the stream, and restarts
                // the ping interval with every event sent.
                auto write = [&](const std::string& text) {
                    stream->last_write = std::chrono::steady_clock::now();
                    return sink.write(text.data(), text.size());
                };
                if (!stream->greeted) {
                    stream->greeted = true;
                    return write("event: ping\ndata: {}\n\n");
                }
                std::unique_lock lock(m_mutex);
                // A short wait: the server checks between calls whether it is stopping.
                m_changed.wait_for(lock, kStreamSlice, [&] { return account(user).version != stream->seen; });
                // Only the version is compared, so several changes since the last look, say from 3
                // to 8, make one event. The lock is released before writing so that a slow client
                // does not hold up the store.
                const std::uint64_t version = account(user).version;
                lock.unlock();
                if (version != stream->seen) {
                    stream->seen = version;
                    return write("event: changed\ndata: {\"at\":" + std::to_string(now_ms()) + "}\n\n");
                }
                if (std::chrono::steady_clock::now() - stream->last_write >= kPingEvery)
                    return write("event: ping\ndata: {}\n\n");
                return true;
            });
    });

    post_without_body(server, "/dev/things/expire",
                      [this](const httplib::Request& request, httplib::Response& response) {
                          const std::string user = request.get_param_value("user");
                          if (user.empty()) {
                              response.status = 400;
                              return;
                          }
                          // Only "1" sets the flag; any other value, or none, clears it. Streams
                          // that are already open go on, as they check the flag only when they
                          // start.
                          set_expired(user, request.get_param_value("expired") == "1");
                          response.status = 204;
                      });

    post_without_body(server, "/dev/things/seed",
                      [this](const httplib::Request& request, httplib::Response& response) {
                          int count = 0;
                          try {
                              count = std::stoi(request.get_param_value("count"));
                          } catch (...) {
                              // An unreadable count becomes 0, which seed() refuses, so the answer
                              // is 400.
                              count = 0;
                          }
                          const std::string user = request.get_param_value("user");
                          response.status = !user.empty() && seed(user, count) ? 204 : 400;
                      });

    post_without_body(
        server, "/dev/things/changes", [this](const httplib::Request& request, httplib::Response& response) {
            const std::string user = request.get_param_value("user");
            int count = 1;
            try {
                count = std::stoi(request.get_param_value("count"));
            } catch (...) {
                // Unlike for seeding, a missing or unreadable count means one change.
                count = 1;
            }
            if (user.empty() || count < 1 || count > 100) {
                response.status = 400;
                return;
            }
            // The lock is taken and the streams are notified once per change, so they can wake in
            // between and see a burst rather than one large change.
            for (int i = 0; i < count; ++i) {
                {
                    std::lock_guard lock(m_mutex);
                    Account& held = account(user);
                    Json added = thing(user, "来自另一台设备 " + std::to_string(i + 1), 100 + i, false);
                    const std::string id = added["id"];
                    held.things.emplace(id, std::move(added));
                    touch(held, id);
                }
                m_changed.notify_all();
            }
            response.status = 204;
        });
}

}  // namespace korvane::devservice
