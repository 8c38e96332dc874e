/*
 * Plays both the attachment procedures and the object storage behind them, keeping everything in
 * memory. A page with a session asks for an upload URL, puts the bytes to it and confirms; a later
 * view request is redirected to a signed URL that returns them. The procedure and view routes go
 * by the session cookie, while the storage routes go only by the signature in the URL. The
 * announced content type waits in one map until the upload moves it into the stored object, and
 * one mutex guards both maps because the server may run handlers on several threads.
 */
#include "dev_attachments.h"

#define CPPHTTPLIB_OPENSSL_SUPPORT
#include <httplib.h>

#include "base/json.h"
#include "base/random_id.h"
#include "base/sha256.h"
#include "dev_auth.h"
#include "dev_http.h"
#include "korvane/build_config.h"

namespace korvane::devservice {

namespace {

// A procedure's result in the envelope the service's procedures answer with.
Json procedure_result(Json value) {
    // A value {"ok": true} leaves as {"result": {"data": {"json": {"ok": true}}}}.
    return Json{{"result", Json{{"data", Json{{"json", std::move(value)}}}}}};
}

// A procedure's refusal: {"error": {"json": {"message", "code", "data": {"code", "httpStatus", ...}}}}.
Json procedure_error(const std::string& message, const std::string& code, int status,
                     Json details = Json::object()) {
    // The outer numeric code is the same for every refusal, so a caller tells them apart by
    // data.code and data.httpStatus. Details are merged last: one named "code" or "httpStatus"
    // would replace the value set here.
    Json data = Json::object();
    data["code"] = code;
    data["httpStatus"] = status;
    for (auto& [name, value] : details.items())
        data[name] = value;
    return Json{
        {"error", Json{{"json", Json{{"message", message}, {"code", -32003}, {"data", std::move(data)}}}}}};
}

// A storage key segment made of the bytes the key check allows; never empty, "." or "..".
std::string key_segment(const Json& value) {
    // Anything but a string, a missing id included, counts as empty and ends up as "x".
    std::string text = value.is_string() ? value.get<std::string>() : std::string();
    std::string segment;
    // Works on bytes, at most 64 of them: "a/b" becomes "a-b", and a two-byte UTF-8 letter becomes
    // two dashes.
    for (char c : text.substr(0, 64)) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '_' || c == '.';
        segment.push_back(safe ? c : '-');
    }
    // The prefix turns ".." into "x..", so no segment can be read as a step up the path.
    if (segment.empty() || segment == "." || segment == "..") segment = "x" + segment;
    return segment;
}

}  // namespace

// The secret is made anew with each object, so URLs signed before a restart no longer match.
DevAttachments::DevAttachments(DevSessions& sessions) : m_sessions(sessions), m_secret(random_id_hex()) {}

std::string DevAttachments::storage_host() {
    return std::string("bucket-1.cos.region-1.") + build_config::kStorageDomain;
}

// Only the secret and the key go in, neither method nor time, so an upload and a later view of one
// key get the same URL.
std::string DevAttachments::signature(std::string_view key) const {
    return sha256_hex(m_secret + ":" + std::string(key));
}

// The key is put into the path unescaped; segments from key_segment hold only characters that need
// no escaping there.
std::string DevAttachments::signed_url(std::string_view key) const {
    return "https://" + storage_host() + "/" + std::string(key) + "?q-signature=" + signature(key);
}

// Returns a copy made under the lock, and does not count as a read of the object.
std::optional<std::string> DevAttachments::object(std::string_view key) const {
    std::lock_guard lock(m_mutex);
    auto found = m_objects.find(key);
    if (found == m_objects.end()) return std::nullopt;
    return found->second.bytes;
}

// The handlers keep `this`, so this object must outlive the server's use of them. They copy the
// helper lambdas, which are locals of this call.
void DevAttachments::register_routes(httplib::Server& server) {
    // The signed-in user's id, from the session cookie; none without a live session.
    auto user_of = [this](const httplib::Request& request) {
        return m_sessions.user_of_cookie(request.get_header_value("Cookie"));
    };

    server.Post("/api/trpc/attachments.createUploadUrl", [this, user_of](const httplib::Request& request,
                                                                         httplib::Response& response) {
        auto user = user_of(request);
        if (!user) return answer_json(response, 401, procedure_error("UNAUTHORIZED", "UNAUTHORIZED", 401));
        // Parsing with exceptions off yields a discarded value for malformed text, which the next
        // check turns into a 400. That check tests for an object before it looks up or indexes
        // "json".
        Json body = Json::parse(request.body, nullptr, false);
        if (body.is_discarded() || !body.is_object() || !body.contains("json") || !body["json"].is_object()) {
            return answer_json(response, 400,
                               procedure_error("expected {\"json\": {...}}", "BAD_REQUEST", 400));
        }
        const Json& input = body["json"];
        // A missing, negative or fractional size counts as 0. The limit is compared with this
        // announced number, and a size equal to it passes.
        const std::uint64_t size = input.contains("size") && input["size"].is_number_unsigned()
                                       ? input["size"].get<std::uint64_t>()
                                       : 0;
        if (size > kDevAttachmentLimit) {
            Json details = Json::object();
            details["attachmentFileTooLarge"] =
                Json{{"code", "fileTooLarge"}, {"size", size}, {"limit", kDevAttachmentLimit}};
            return answer_json(response, 403,
                               procedure_error("attachment too large", "FORBIDDEN", 403, std::move(details)));
        }
        // For user "u1", thingId "a/b" and no attachmentId the key is "things/u1/a-b/x". The
        // user's part comes first because the view route checks ownership by that prefix.
        const std::string key = "things/" + *user + "/" + key_segment(input.value("thingId", Json())) + "/" +
                                key_segment(input.value("attachmentId", Json()));
        {
            std::lock_guard lock(m_mutex);
            // The type is tested first because reading a non-string value as a string would throw;
            // such a value is kept as empty. Announcing the same key again replaces the earlier
            // type.
            m_announced[key] = input.value("contentType", Json("")).is_string()
                                   ? input.value("contentType", std::string())
                                   : std::string();
        }
        answer_json(response, 200, procedure_result(Json{{"key", key}, {"uploadUrl", signed_url(key)}}));
    });
    server.Post("/api/trpc/attachments.confirmUpload", [user_of](const httplib::Request& request,
                                                                 httplib::Response& response) {
        // Needs only a live session: the body is not read and the stored objects are not
        // consulted.
        if (!user_of(request))
            return answer_json(response, 401, procedure_error("UNAUTHORIZED", "UNAUTHORIZED", 401));
        answer_json(response, 200, procedure_result(Json{{"ok", true}}));
    });
    server.Get("/api/attachments/view",
               [this, user_of](const httplib::Request& request, httplib::Response& response) {
                   auto user = user_of(request);
                   if (!user) return answer_json(response, 401, Json{{"error", "no session"}});
                   const std::string key = request.get_param_value("key");
                   // Matches only at the start of the key. The closing slash matters: without it
                   // user "u1" would also match "things/u12/...".
                   if (key.rfind("things/" + *user + "/", 0) != 0)
                       return answer_json(response, 403, Json{{"error", "not yours"}});
                   // The object is not looked up here, so a key without one is still redirected
                   // and gets its 404 from the storage route. With no-store, each view comes back
                   // through the session check.
                   response.status = 302;
                   response.set_header("Cache-Control", "no-store");
                   response.set_header("Location", signed_url(key));
               });

    // The object storage: the path is "/" + key, the signature the one this service gave out.
    auto storage_key = [this](const httplib::Request& request) -> std::optional<std::string> {
        // Drops the leading slash, which both route patterns guarantee: "/things/u1/a/b" gives the
        // key "things/u1/a/b". A missing signature parameter reads as empty and cannot equal a
        // hash.
        const std::string key = request.path.substr(1);
        if (request.get_param_value("q-signature") != signature(key)) return std::nullopt;
        return key;
    };
    server.Put(R"(/things/.+)",
               [this, storage_key](const httplib::Request& request, httplib::Response& response) {
                   auto key = storage_key(request);
                   if (!key) {
                       response.status = 403;
                       return;
                   }
                   std::lock_guard lock(m_mutex);
                   std::string content_type = request.get_header_value("Content-Type");
                   // The upload's own Content-Type wins and the announced one only fills a gap.
                   // The announcement is used up either way, so a second upload without the header
                   // is stored with no type.
                   if (auto announced = m_announced.find(*key); announced != m_announced.end()) {
                       if (content_type.empty()) content_type = announced->second;
                       m_announced.erase(announced);
                   }
                   // Uploading to the same key again replaces the bytes and starts the read count
                   // from 0.
                   m_objects[*key] = Object{std::move(content_type), request.body, 0};
                   response.status = 200;
               });
    server.Get(R"(/things/.+)",
               [this, storage_key](const httplib::Request& request, httplib::Response& response) {
                   auto key = storage_key(request);
                   if (!key) {
                       response.status = 403;
                       return;
                   }
                   std::lock_guard lock(m_mutex);
                   auto found = m_objects.find(*key);
                   if (found == m_objects.end()) {
                       response.status = 404;
                       return;
                   }
                   // Counts only downloads that found their object; object() and stored() leave
                   // the number alone.
                   ++found->second.reads;
                   response.status = 200;
                   response.set_content(found->second.bytes, found->second.content_type.empty()
                                                                 ? "application/octet-stream"
                                                                 : found->second.content_type);
               });
}

// A snapshot with its own copies of the bytes, so the caller can go through it without the lock
// while uploads continue.
std::vector<DevAttachments::Stored> DevAttachments::stored() const {
    std::lock_guard lock(m_mutex);
    std::vector<Stored> all;
    for (const auto& [key, object] : m_objects)
        all.push_back(Stored{key, object.content_type, object.bytes, object.reads});
    return all;
}

}  // namespace korvane::devservice
