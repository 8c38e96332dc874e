#include "support/fake_attachment_service.h"

#include <utility>

namespace korvane::test {

void serve_upload_procedures(FakeService& service, std::string owner, std::string storage_host) {
    service.route("POST", std::string(kCreateUploadUrlPath),
                  [owner = std::move(owner), storage_host = std::move(storage_host)](
                      const RecordedRequest& request, ResponseWriter& writer) {
                      // Parsing without exceptions gives a discarded value for malformed text,
                      // which gets the same 400 as a missing or non-object "json".
                      const Json input = Json::parse(request.body, nullptr, false);
                      if (input.is_discarded() || !input.contains("json") || !input["json"].is_object()) {
                          writer.send(400, R"({"error":{"json":{"message":"bad input"}}})");
                          return;
                      }
                      const Json& payload = input["json"];
                      // Owner "u1", thing "t1" and attachment "a1" give "things/u1/t1/a1". A
                      // missing id becomes an empty segment and is not refused.
                      const std::string key = "things/" + owner + "/" + payload.value("thingId", "") + "/" +
                                              payload.value("attachmentId", "");
                      Json result = Json::object();
                      result["key"] = key;
                      result["uploadUrl"] =
                          "https://" + storage_host + "/" + key + "?q-signature=fake-signature";
                      result["expiresIn"] = 900;
                      Json envelope = {{"result", {{"data", {{"json", result}}}}}};
                      writer.send(200, envelope.dump(), {{"Content-Type", "application/json"}});
                  });
    service.route("POST", std::string(kConfirmUploadPath), answers::trpc_result(Json{{"ok", true}}));
}

namespace answers {

Handler trpc_result(Json result) {
    // The result ends up under result.data.json; errors sit one level higher, under error.json.
    Json envelope = {{"result", {{"data", {{"json", std::move(result)}}}}}};
    return text(200, envelope.dump(), {{"Content-Type", "application/json"}});
}

Handler trpc_error(int status, Json error_json) {
    Json envelope = {{"error", {{"json", std::move(error_json)}}}};
    return text(status, envelope.dump(), {{"Content-Type", "application/json"}});
}

// The quota numbers are nested in "data" beside the class and status, and are passed through
// without being compared.
Handler trpc_quota_exceeded(std::uint64_t used, std::uint64_t limit) {
    Json quota = {{"code", "quotaExceeded"}, {"used", used}, {"limit", limit}};
    Json data = {{"code", "FORBIDDEN"}, {"httpStatus", 403}, {"attachmentQuota", quota}};
    return trpc_error(403, Json{{"message", "Attachment quota exceeded"}, {"code", -32003}, {"data", data}});
}

Handler trpc_storage_not_configured() {
    Json data = {{"code", "INTERNAL_SERVER_ERROR"}, {"httpStatus", 500}};
    return trpc_error(
        500, Json{{"message", "ATTACHMENT_STORAGE_NOT_CONFIGURED"}, {"code", -32603}, {"data", data}});
}

}  // namespace answers

}  // namespace korvane::test
