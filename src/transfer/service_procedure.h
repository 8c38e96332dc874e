// One call of the service's remote procedures under "/api/trpc/" for an upload: the procedure's input
// goes out in a JSON envelope under the identity the upload began with (its recorded Cookie header,
// and the app's own origin as Origin), the identity is re-checked before and after the exchange,
// and the answer's envelope gives the procedure's result or one error text. A refusal over the
// attachment quota or the file size becomes a compact JSON error text carrying only the figures the
// page needs; the service's own message never reaches the page. A 401, or a 403 that is no such
// refusal, also tells the bridge that its verified session was refused.
//
// Threads: `call_trpc_procedure` blocks its worker of the runtime on the network and, in each
// identity check, on the main thread; never call it on the main thread. The parsers are pure; any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "desktop/http_context.h"
#include "framework/abort.h"
#include "framework/app.h"
#include "framework/window.h"
#include "net/http_client.h"

namespace korvane::transfer {

inline constexpr const char* kInvalidOrigin = "DESKTOP_INVALID_ORIGIN";
inline constexpr const char* kNetworkFailed = "DESKTOP_NETWORK_FAILED";
inline constexpr const char* kRemoteAuthRejected = "DESKTOP_REMOTE_AUTH_REJECTED";
inline constexpr const char* kUploadAuthorizationFailed = "DESKTOP_UPLOAD_AUTHORIZATION_FAILED";
inline constexpr const char* kUploadResponseInvalid = "DESKTOP_UPLOAD_RESPONSE_INVALID";
inline constexpr const char* kStorageNotConfigured = "ATTACHMENT_STORAGE_NOT_CONFIGURED";

// The most answer bytes a procedure call reads.
inline constexpr std::size_t kMaxProcedureAnswerBytes = 65536;

// What the answer's body gave: a JSON value, or an error text.
using ProcedureBody = Result<Json>;

// Posts `payload` to the procedure and answers its result. `abort` (the worker's handle, may be null)
// cuts the exchange short; an aborted call answers kNetworkFailed and its caller sends nothing more.
Result<Json> call_trpc_procedure(const fw::App& app, const fw::WindowHandle& window,
                                 const desktop::RemoteIdentity& identity, std::uint64_t generation,
                                 const net::HttpClient& client, std::string_view procedure,
                                 const Json& payload, const fw::AbortHandle* abort = nullptr);

// The procedure's result out of the answer's envelope, or the error text for `status` and `body`.
Result<Json> parse_upload_authorization(std::uint16_t status, const ProcedureBody& body);

// The quota object of a service error object (`error`.`json`): its complete `attachmentQuota` and
// `attachmentFileTooLarge` refusals, or an empty object.
Json upload_quota_error(const Json& error);

// The answer body's bytes read as one JSON value of any kind (bounded in depth), else
// kUploadResponseInvalid.
ProcedureBody parse_procedure_body(std::string_view text);

}  // namespace korvane::transfer
