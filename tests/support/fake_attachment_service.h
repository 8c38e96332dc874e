// The service's attachment procedures on the loopback fake service, as the upload worker calls
// them: "attachments.createUploadUrl" answers a storage key under the signed-in owner
// ("things/<owner>/<thingId>/<attachmentId>") and a signed upload URL on a FakeObjectStorage;
// "attachments.confirmUpload" answers success. Refusals in the service's own shapes (the quota and
// "not configured" error bodies) are ready-made handlers for a test to put in their place.
//
// Threads: as FakeService.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "support/fake_service.h"

namespace korvane::test {

inline constexpr std::string_view kCreateUploadUrlPath = "/api/trpc/attachments.createUploadUrl";
inline constexpr std::string_view kConfirmUploadPath = "/api/trpc/attachments.confirmUpload";

// Registers both procedures on `service` for `owner`. The upload URLs point at `storage_host`.
void serve_upload_procedures(FakeService& service, std::string owner, std::string storage_host);

namespace answers {

// 200 with the procedure result `result` in the service's envelope.
Handler trpc_result(Json result);
// `status` with the service error object `error_json` in the service's envelope.
Handler trpc_error(int status, Json error_json);
// The service's quota refusal: 403, class "FORBIDDEN", a complete attachmentQuota.
Handler trpc_quota_exceeded(std::uint64_t used, std::uint64_t limit);
// The service's answer while attachment storage is not set up: 500 with that message.
Handler trpc_storage_not_configured();

}  // namespace answers

}  // namespace korvane::test
