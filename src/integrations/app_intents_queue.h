// The app-intents queue: the requests that the system's shortcut machinery asks the signed-in planner
// to carry out, and the rules that decide which page identity may see and answer each one.
//
// One queue serves the whole process (`app_intent_queue()`, made on first use); one lock guards it
// for its whole life, and every operation holds it from its expiry sweep to its answer, so comparing
// the page identity, failing the requests handed out to an earlier one and handing out the open ones
// are one step. A holder that fails leaves the lock poisoned: every later operation answers "Intent
// queue unavailable" for the rest of the process.
//
// An entry is open until a result is stored, by the page or by the queue itself (a failure, or the
// answer to "capture_session"); the stored result never changes, and the entry's payload is dropped
// with it. Entries fail 90 s after they were added and are removed after 600 s, measured on the
// monotonic instants the callers pass (the application's injectable clock).
//
// The program has no producer yet: the operating system's intent integration would add requests with
// `add` and read their results with `find`; until it exists, only tests call them. Nothing is
// persisted. Any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/guarded.h"
#include "base/json.h"
#include "base/result.h"
#include "framework/clock.h"

namespace korvane::integrations {

inline constexpr const char* kIntentQueueUnavailable = "Intent queue unavailable";
inline constexpr const char* kUnknownOrExpiredRequest = "Unknown or expired request";
inline constexpr const char* kAccountSessionMismatch = "Account/session mismatch";
inline constexpr const char* kRequestAlreadyCompleted = "Request already completed or expired";
inline constexpr const char* kInvalidResultStatus = "Invalid result status";
inline constexpr const char* kRequestNoLongerValid = "Request expired, canceled or account/session changed";

// An open request fails this long after it was added, and any entry is removed after the second.
inline constexpr fw::Duration kIntentAnswerTime = std::chrono::seconds(90);
inline constexpr fw::Duration kIntentRetentionTime = std::chrono::seconds(600);

// The action that the queue answers itself with the pulling page identity.
inline constexpr std::string_view kCaptureSessionAction = "capture_session";

// Codes and messages of the failures that the queue writes into results.
namespace intent_failure {
inline constexpr const char* kLoginRequiredCode = "LOGIN_REQUIRED";
inline constexpr const char* kLoginRequired = "Sign in to Korvane before running this action.";
inline constexpr const char* kAccountMismatchCode = "ACCOUNT_MISMATCH";
inline constexpr const char* kAccountMismatch = "This entity belongs to another Korvane account.";
inline constexpr const char* kSessionChangedCode = "SESSION_CHANGED";
inline constexpr const char* kSessionChangedWhilePreparing =
    "The Korvane session changed while preparing this action.";
inline constexpr const char* kAccountOrWindowChanged =
    "The Korvane account or window changed. No new write was authorized.";
inline constexpr const char* kAccountOrWindowClosed =
    "The Korvane account or window closed. Check the app before retrying.";
inline constexpr const char* kTimeoutCode = "TIMEOUT";
inline constexpr const char* kBridgeUnavailableCode = "BRIDGE_UNAVAILABLE";
inline constexpr const char* kNotConfirmed =
    "Korvane did not confirm completion. Check the app before running again.";
}  // namespace intent_failure

// A request as the producer adds it. `payload` is, as a rule, an object with the action's fields.
struct Request {
    std::string request_id;
    std::string action;
    Json payload;
};

// The identity a request was handed out to: an owner is always known then.
struct HandOutIdentity {
    std::string owner_id;
    std::string session_id;

    bool operator==(const HandOutIdentity&) const = default;
};

// The identity a page declares when it serves app intents; a page without a signed-in account has
// no owner id (an empty text is an owner id all the same).
struct PageIdentity {
    std::optional<std::string> owner_id;
    std::string session_id;

    bool operator==(const PageIdentity&) const = default;
};

struct AppIntentEntry {
    // Its id equals the map key; the payload is null once a result is stored.
    Request request;
    std::optional<HandOutIdentity> delivered_to;
    std::optional<Json> result;
    fw::MonoTime created;

    bool is_open() const { return !result.has_value(); }
};

struct AppIntentQueueData {
    // The iteration order is arbitrary and carries no meaning.
    std::unordered_map<std::string, AppIntentEntry> requests;
    // The identity that last called ready or pull; none at start and after an unready of its session.
    std::optional<PageIdentity> ready_identity;
};

// {"status": "error", "error": {"code": code, "message": message}}.
Json intent_error_result(std::string_view code, std::string_view message);
// The request as the page receives it: "requestId", "action", "payload", "ownerId", "sessionId".
Json intent_request_json(const Request& request, const HandOutIdentity& identity);
// Stores `result` for good and drops the payload.
void complete_intent_request(AppIntentEntry& entry, Json result);
// Fails the open entries that are 90 s old or older, then removes every entry 600 s old or older.
void expire_intent_requests(AppIntentQueueData& data, fw::MonoTime now);

class AppIntentQueue {
public:
    AppIntentQueue() = default;
    AppIntentQueue(const AppIntentQueue&) = delete;
    AppIntentQueue& operator=(const AppIntentQueue&) = delete;

    // The producer's entry: adds an open request made at `created`. Refuses an empty id and an id
    // that is still queued ("empty request id", "request id already queued"), which the page could
    // not tell apart.
    Result<void> add(Request request, fw::MonoTime created);
    // A copy of the entry with this id; none when it is unknown or removed.
    Result<std::optional<AppIntentEntry>> find(std::string_view request_id) const;

    // The bodies of the five commands once the caller has been checked (and, for ready and pull, the
    // session id found non-empty); `now` is the application clock's monotonic time.
    //
    // Ready and pull: the open requests, with the identity added, that this identity may serve now;
    // a JSON array in no meaningful order.
    Result<Json> pull(const PageIdentity& identity, fw::MonoTime now);
    Result<void> resolve(std::string_view request_id, const HandOutIdentity& identity, Json result,
                         fw::MonoTime now);
    Result<void> validate(std::string_view request_id, const HandOutIdentity& identity, fw::MonoTime now);
    // No expiry sweep: a page that stops serving changes nothing but its own requests.
    Result<void> unready(std::string_view session_id);

    // The lock and its data, for tests that inspect or poison them.
    Guarded<AppIntentQueueData>& data() { return m_data; }

private:
    Guarded<AppIntentQueueData> m_data;
};

// The process's queue, made on first use.
AppIntentQueue& app_intent_queue();

}  // namespace korvane::integrations
