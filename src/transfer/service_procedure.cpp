/*
 * Calls one remote procedure of the service and boils its answer down to a JSON result or one
 * error text. The call builds the request from the recorded identity, reads the answer in pieces
 * up to a byte limit, and passes the buffered text to the body parser and then, with the HTTP
 * status, to the envelope parser. Identity checks stand before the send, after the response
 * arrives and after its body is read, so an answer is not acted on once the identity has changed.
 * Quota refusals are rebuilt field by field from a small table instead of being copied through.
 */
#include "transfer/service_procedure.h"

#include <array>
#include <limits>
#include <optional>
#include <stop_token>

#include "base/outside_json.h"
#include "base/url.h"
#include "desktop/page_urls.h"

namespace korvane::transfer {

namespace {

// The largest amount a quota figure may hold: below 2^53, so a page reads it exactly.
constexpr std::uint64_t kMaxQuotaAmount = 9007199254740991ULL;

// A member of an object; nothing when `value` is no object or lacks it (a null member is present).
const Json* member(const Json* value, std::string_view key) {
    // Accepting null here lets lookups be chained: a missing step gives null, and the following
    // steps pass it on.
    if (value == nullptr || !value->is_object()) return nullptr;
    auto found = value->find(std::string(key));
    return found == value->end() ? nullptr : &*found;
}

// A JSON integer from 0 to kMaxQuotaAmount; fractions, negatives and larger numbers count as missing.
std::optional<std::uint64_t> quota_amount(const Json* value) {
    if (value == nullptr) return std::nullopt;
    // Unsigned numbers come first because the integer test below is also true for them, and a
    // value above the signed range must not be read as signed.
    if (value->is_number_unsigned()) {
        const std::uint64_t amount = value->get<std::uint64_t>();
        if (amount <= kMaxQuotaAmount) return amount;
        return std::nullopt;
    }
    if (value->is_number_integer()) {
        const std::int64_t amount = value->get<std::int64_t>();
        if (amount >= 0 && static_cast<std::uint64_t>(amount) <= kMaxQuotaAmount)
            return static_cast<std::uint64_t>(amount);
    }
    return std::nullopt;
}

// One kind of refusal: the member of the error's "data" that holds it, the code it must carry, and
// the name of its main figure.
struct QuotaRow {
    std::string_view member;
    std::string_view code;
    std::string_view amount;
};

constexpr std::array<QuotaRow, 2> kQuotaRows{{
    {"attachmentQuota", "quotaExceeded", "used"},
    {"attachmentFileTooLarge", "fileTooLarge", "size"},
}};

// Builds the error text as a JSON object with the members "message" and "data"; `data` is an empty
// object when there is no quota refusal.
std::string service_error_text(std::string_view message, Json quota) {
    Json text = Json::object();
    text["message"] = message;
    text["data"] = std::move(quota);
    return text.dump();
}

}  // namespace

// Copies known members with checked types, so nothing else in the service's object gets through.
// For example, an `attachmentQuota` with code "quotaExceeded", used 90 and limit 100 is kept with
// those three members, but with limit 100.5 the entry is dropped.
Json upload_quota_error(const Json& error) {
    Json quota = Json::object();
    const Json* details = member(&error, "data");
    if (details == nullptr) return quota;
    for (const QuotaRow& row : kQuotaRows) {
        const Json* sub = member(details, row.member);
        if (sub == nullptr) continue;
        const Json* code = member(sub, "code");
        // The type test must precede `get_ref`, which throws when the value is not a string.
        if (code == nullptr || !code->is_string() || code->get_ref<const std::string&>() != row.code)
            continue;
        const std::optional<std::uint64_t> amount = quota_amount(member(sub, row.amount));
        const std::optional<std::uint64_t> limit = quota_amount(member(sub, "limit"));
        // Both figures are required; one alone drops this row, while the other row is still
        // examined.
        if (!amount || !limit) continue;
        Json entry = Json::object();
        entry["code"] = row.code;
        entry[std::string(row.amount)] = *amount;
        entry["limit"] = *limit;
        for (const std::string_view extra :
             {std::string_view("bufferUsed"), std::string_view("bufferLimit")}) {
            // The buffer figures are optional: a missing or unusable one is left out and the entry
            // stays.
            if (const std::optional<std::uint64_t> value = quota_amount(member(sub, extra)))
                entry[std::string(extra)] = *value;
        }
        quota[std::string(row.member)] = std::move(entry);
    }
    return quota;
}

// The order of the tests decides which error wins: authentication refusals first, then an
// unreadable body, then the service's own error, and the result last.
Result<Json> parse_upload_authorization(std::uint16_t status, const ProcedureBody& body) {
    const Json* value = body.has_value() ? &*body : nullptr;
    const Json* error = member(value, "error");
    const Json* error_json = member(error, "json");
    // A 403 counts as a refused session unless it carries the code "FORBIDDEN" and at least one
    // complete quota refusal; that one goes on to the error text below. `forbidden` can be true
    // just when `error_json` is non-null, so the short-circuit protects the dereference.
    if (status == 403) {
        const Json* code = member(member(error_json, "data"), "code");
        const bool forbidden =
            code != nullptr && code->is_string() && code->get_ref<const std::string&>() == "FORBIDDEN";
        if (!forbidden || upload_quota_error(*error_json).empty()) return Err(kRemoteAuthRejected);
    }
    if (status == 401) return Err(kRemoteAuthRejected);
    // Tested after 401 and 403, so those statuses keep their meaning even when the body could not
    // be read.
    if (!body.has_value()) return Err(body.error());
    if (status >= 400 && error == nullptr) return Err(kUploadAuthorizationFailed);
    // Looked at whatever the status, so a 200 whose envelope holds an error is still a failure.
    if (error_json != nullptr) {
        const Json* message = member(error_json, "message");
        const bool not_configured =
            message != nullptr && message->is_string() &&
            message->get_ref<const std::string&>().find(kStorageNotConfigured) != std::string::npos;
        // The service's message merely selects between two fixed texts; its own wording is not
        // passed on.
        return Err(service_error_text(not_configured ? kStorageNotConfigured : kUploadAuthorizationFailed,
                                      upload_quota_error(*error_json)));
    }
    // A null "json" member is present and so counts as a successful null result.
    if (const Json* result = member(member(member(value, "result"), "data"), "json")) return *result;
    return Err(kUploadResponseInvalid);
}

ProcedureBody parse_procedure_body(std::string_view text) {
    // A deeply nested answer is no procedure answer of ours.
    std::optional<Json> value = parse_outside_json(text);
    if (!value) return Err(kUploadResponseInvalid);
    return std::move(*value);
}

Result<Json> call_trpc_procedure(const fw::App& app, const fw::WindowHandle& window,
                                 const desktop::RemoteIdentity& identity, std::uint64_t generation,
                                 const net::HttpClient& client, std::string_view procedure,
                                 const Json& payload, const fw::AbortHandle* abort) {
    Result<Url> origin = Url::parse(identity.service_origin);
    if (!origin) return Err(kInvalidOrigin);
    Result<Url> target = Url::parse("/api/trpc/" + std::string(procedure), &*origin);
    if (!target) return Err(kInvalidOrigin);

    // Checked before the request is built, so the recorded cookie is not sent for an identity that
    // has since changed.
    TRY(desktop::ensure_identity_unchanged(app, window, identity));

    Json envelope = Json::object();
    envelope["json"] = payload;
    const std::string body_text = envelope.dump();
    net::Request request;
    request.method = "POST";
    request.url = target->href();
    request.headers = {{"Cookie", identity.cookie_header},
                       {"Origin", desktop::local_origin()},
                       {"Content-Type", "application/json"}};
    request.body = net::Bytes(body_text.begin(), body_text.end());
    // One byte past the limit is enough to know the answer is too large.
    request.response_body_cap = kMaxProcedureAnswerBytes + 1;

    // Ties the caller's abort handle to the token used by both the send and the chunk reads, so it
    // has to live until the reading loop is over.
    const fw::AbortStopSource stop(abort);
    net::NetResult<net::Response> response = client.send(std::move(request), stop.token());
    if (!response) return Err(kNetworkFailed);

    // Comes before the status is judged, so a 401 belonging to a replaced identity does not mark
    // the present session as refused.
    TRY(desktop::ensure_identity_unchanged(app, window, identity));

    const int status = response->status();
    // Answered without reading the body, since a 401 means the same whatever the body says.
    if (status == 401) {
        desktop::mark_remote_auth_rejected(app, generation);
        return Err(kRemoteAuthRejected);
    }
    if (status >= 300 && status <= 399) return Err(kUploadAuthorizationFailed);

    // A starting value; each way out of the loop below replaces it.
    ProcedureBody body = Err(kNetworkFailed);
    std::string buffer;
    while (true) {
        net::NetResult<std::optional<net::Bytes>> piece = response->read_chunk(stop.token());
        if (!piece) {
            body = Err(piece.error().kind == net::NetErrorKind::CapExceeded ? kUploadResponseInvalid
                                                                            : kNetworkFailed);
            break;
        }
        // A successful read without a chunk marks the end of the body, and the text is parsed just
        // then, when it is complete.
        if (!piece->has_value()) {
            body = parse_procedure_body(buffer);
            break;
        }
        buffer.append((*piece)->begin(), (*piece)->end());
        // The request's cap lets one byte more through than is accepted: 65536 bytes pass, 65537
        // are refused here.
        if (buffer.size() > kMaxProcedureAnswerBytes) {
            body = Err(kUploadResponseInvalid);
            break;
        }
    }

    TRY(desktop::ensure_identity_unchanged(app, window, identity));

    Result<Json> outcome = parse_upload_authorization(static_cast<std::uint16_t>(status), body);
    // Reached for a 403 judged to be a session refusal; a 401 has already been marked and returned
    // above.
    if (!outcome && outcome.error() == kRemoteAuthRejected)
        desktop::mark_remote_auth_rejected(app, generation);
    return outcome;
}

}  // namespace korvane::transfer
