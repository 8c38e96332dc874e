/*
 * Holds app requests until the page answers them, and decides which page identity may do so. A
 * request is added open, handed out by pull, which records the identity in delivered_to, and
 * completed by resolve or by a failure result. The queue's operations work on the same data under
 * one lock, and pull, resolve and validate run the expiry first, so they judge requests by the
 * current time. A completed entry keeps its result for find until its retention time has passed.
 */
#include "integrations/app_intents_queue.h"

#include <utility>

namespace korvane::integrations {
namespace {

using namespace intent_failure;

// A payload key takes part in the checks only when it is present and a string.
const std::string* payload_text(const Json& payload, const char* key) {
    // The returned pointer leads into the payload, so it must not be used once
    // complete_intent_request has cleared that payload.
    if (!payload.is_object()) return nullptr;
    auto member = payload.find(key);
    if (member == payload.end() || !member->is_string()) return nullptr;
    return member->get_ptr<const std::string*>();
}

void fail_request(AppIntentEntry& entry, const char* code, const char* message) {
    complete_intent_request(entry, intent_error_result(code, message));
}

// Checks only the status; the other members of the page's result are stored as they came.
bool is_valid_result_status(const Json& result) {
    if (!result.is_object()) return false;
    auto status = result.find("status");
    if (status == result.end() || !status->is_string()) return false;
    const auto& text = status->get_ref<const std::string&>();
    return text == "success" || text == "partial" || text == "error";
}

Json capture_session_result(const HandOutIdentity& identity) {
    Json data = Json::object();
    data["ownerId"] = identity.owner_id;
    data["sessionId"] = identity.session_id;
    Json result = Json::object();
    result["status"] = "success";
    result["data"] = std::move(data);
    return result;
}

// Hands out the open requests to `identity` (an owner is known), or fails those it may not serve.
void hand_out(AppIntentQueueData& data, const PageIdentity& identity, Json& answer) {
    for (auto& [id, entry] : data.requests) {
        if (!entry.is_open()) continue;
        if (!identity.owner_id) {
            // Without an owner each open request fails and the page receives an empty array.
            // delivered_to is not set, so a later resolve of such a request is refused as a
            // mismatch.
            fail_request(entry, kLoginRequiredCode, kLoginRequired);
            continue;
        }
        const Json& payload = entry.request.payload;
        // The account is checked before the session, so a request that mismatches in both reports
        // the account. A key that is absent or not a string sets no condition.
        if (const std::string* expected = payload_text(payload, "expectedOwnerId");
            expected && *expected != *identity.owner_id) {
            fail_request(entry, kAccountMismatchCode, kAccountMismatch);
            continue;
        }
        if (const std::string* expected = payload_text(payload, "expectedSessionId");
            expected && *expected != identity.session_id) {
            fail_request(entry, kSessionChangedCode, kSessionChangedWhilePreparing);
            continue;
        }
        HandOutIdentity pulled{*identity.owner_id, identity.session_id};
        // Requests already delivered to this identity are not skipped: until one is completed,
        // each further pull hands it out again.
        entry.delivered_to = pulled;
        if (entry.request.action == kCaptureSessionAction) {
            // This action asks only for the identity itself, so it is answered on the spot and the
            // page does not see it.
            complete_intent_request(entry, capture_session_result(pulled));
        } else {
            answer.push_back(intent_request_json(entry.request, pulled));
        }
    }
}

}  // namespace

Json intent_error_result(std::string_view code, std::string_view message) {
    Json error = Json::object();
    error["code"] = code;
    error["message"] = message;
    Json result = Json::object();
    result["status"] = "error";
    result["error"] = std::move(error);
    return result;
}

Json intent_request_json(const Request& request, const HandOutIdentity& identity) {
    Json json = Json::object();
    json["requestId"] = request.request_id;
    json["action"] = request.action;
    json["payload"] = request.payload;
    json["ownerId"] = identity.owner_id;
    json["sessionId"] = identity.session_id;
    return json;
}

// The payload is dropped because a completed request is no longer handed out; the id and action
// remain with the result.
void complete_intent_request(AppIntentEntry& entry, Json result) {
    entry.result = std::move(result);
    entry.request.payload = nullptr;
}

// Works in two steps. Open requests that have reached the answer time fail, with a code that tells
// whether a page had received them. Then entries that have reached the retention time are erased,
// completed or not. Both ages count from creation, so completing a request does not extend its
// stay.
void expire_intent_requests(AppIntentQueueData& data, fw::MonoTime now) {
    for (auto& [id, entry] : data.requests) {
        if (!entry.is_open() || now - entry.created < kIntentAnswerTime) continue;
        fail_request(entry, entry.delivered_to ? kTimeoutCode : kBridgeUnavailableCode, kNotConfirmed);
    }
    std::erase_if(data.requests,
                  [now](const auto& item) { return now - item.second.created >= kIntentRetentionTime; });
}

Result<void> AppIntentQueue::add(Request request, fw::MonoTime created) {
    return m_data.with_lock_or(kIntentQueueUnavailable, [&](AppIntentQueueData& data) -> Result<void> {
        if (request.request_id.empty()) return Err("empty request id");
        // The key needs its own copy, because the request, including its id, is moved into the
        // entry below.
        std::string id = request.request_id;
        auto [at, added] = data.requests.try_emplace(std::move(id));
        // A duplicate id leaves the queued entry untouched. Ids of completed requests stay taken
        // until the entry is erased.
        if (!added) return Err("request id already queued");
        at->second = AppIntentEntry{std::move(request), std::nullopt, std::nullopt, created};
        return {};
    });
}

// Returns a copy, which stays usable after the lock is released. No expiry runs here, so an entry
// past its answer time can still appear open.
Result<std::optional<AppIntentEntry>> AppIntentQueue::find(std::string_view request_id) const {
    return m_data.with_lock_or(kIntentQueueUnavailable,
                               [&](const AppIntentQueueData& data) -> std::optional<AppIntentEntry> {
                                   auto entry = data.requests.find(std::string(request_id));
                                   if (entry == data.requests.end()) return std::nullopt;
                                   return entry->second;
                               });
}

Result<Json> AppIntentQueue::pull(const PageIdentity& identity, fw::MonoTime now) {
    return m_data.with_lock_or(kIntentQueueUnavailable, [&](AppIntentQueueData& data) {
        // Runs before the hand-out, so a request that is too old fails instead of reaching the
        // page.
        expire_intent_requests(data, now);
        // Also true on the first pull and after unready, when no identity is stored. Open requests
        // not yet delivered are left alone here and go on to hand_out under the new identity.
        if (data.ready_identity != identity) {
            // Whatever an earlier identity was working on may no longer be written: the account or
            // the window that would answer it is gone.
            for (auto& [id, entry] : data.requests) {
                if (entry.is_open() && entry.delivered_to)
                    fail_request(entry, kSessionChangedCode, kAccountOrWindowChanged);
            }
            data.ready_identity = identity;
        }
        Json answer = Json::array();
        hand_out(data, identity, answer);
        return answer;
    });
}

Result<void> AppIntentQueue::resolve(std::string_view request_id, const HandOutIdentity& identity,
                                     Json result, fw::MonoTime now) {
    return m_data.with_lock_or(kIntentQueueUnavailable, [&](AppIntentQueueData& data) -> Result<void> {
        expire_intent_requests(data, now);
        auto found = data.requests.find(std::string(request_id));
        if (found == data.requests.end()) return Err(kUnknownOrExpiredRequest);
        AppIntentEntry& entry = found->second;
        // The hand-out identity is tested first: a request failed before anyone pulled it was never
        // this page's to answer.
        if (entry.delivered_to != identity) return Err(kAccountSessionMismatch);
        if (!entry.is_open()) return Err(kRequestAlreadyCompleted);
        // A bad status leaves the request open, so the page can resolve it again with a valid one
        // before it expires.
        if (!is_valid_result_status(result)) return Err(kInvalidResultStatus);
        complete_intent_request(entry, std::move(result));
        return {};
    });
}

Result<void> AppIntentQueue::validate(std::string_view request_id, const HandOutIdentity& identity,
                                      fw::MonoTime now) {
    return m_data.with_lock_or(kIntentQueueUnavailable, [&](AppIntentQueueData& data) -> Result<void> {
        expire_intent_requests(data, now);
        auto found = data.requests.find(std::string(request_id));
        if (found == data.requests.end()) return Err(kUnknownOrExpiredRequest);
        const AppIntentEntry& entry = found->second;
        // The page gets one error for a completed request and for one delivered to someone else or
        // to nobody. Validating does not reserve the request; a later resolve runs its own checks.
        if (entry.is_open() && entry.delivered_to == identity) return {};
        return Err(kRequestNoLongerValid);
    });
}

Result<void> AppIntentQueue::unready(std::string_view session_id) {
    return m_data.with_lock_or(kIntentQueueUnavailable, [&](AppIntentQueueData& data) {
        // Only the identity now serving may withdraw; an older session's requests were already
        // failed when the newer identity took over.
        if (!data.ready_identity || data.ready_identity->session_id != session_id) return;
        // Clearing the identity makes the next pull count as a change, even from the same page.
        // Open requests that were not delivered stay queued for it.
        data.ready_identity.reset();
        for (auto& [id, entry] : data.requests) {
            if (entry.is_open() && entry.delivered_to && entry.delivered_to->session_id == session_id)
                fail_request(entry, kSessionChangedCode, kAccountOrWindowClosed);
        }
    });
}

AppIntentQueue& app_intent_queue() {
    // Built on the first call, once even if threads race to it, and kept until the process exits,
    // so it can serve a command table that holds a reference to it.
    static AppIntentQueue queue;
    return queue;
}

}  // namespace korvane::integrations
