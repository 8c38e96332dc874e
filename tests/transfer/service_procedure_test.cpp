/*
 * Checks how the service's reply to an upload request becomes either the result's JSON or one
 * error text. The steps are tested apart: parse_procedure_body turns raw text into a body or an
 * error, parse_upload_authorization judges a body together with the HTTP status, and
 * upload_quota_error picks the quota details out of an error object. Expected outcomes are written
 * as text, so both kinds of outcome are flattened into one string before they are compared. The
 * tests share no changing state and need no order among themselves.
 */
#include "transfer/service_procedure.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane::transfer {
namespace {

// Goes straight to Json::parse instead of parse_procedure_body, which keeps the tables below apart
// from the body parsing tested at the end. Meant for valid JSON.
Json parsed(const std::string& text) {
    return Json::parse(text);
}

// The outcome as one text: the result's JSON, or "error: " and the error text.
std::string outcome_text(const Result<Json>& outcome) {
    // The condition asks whether a result is present, not what the JSON holds, so a successful
    // null comes out as "null" and not as an error.
    return outcome ? outcome->dump() : "error: " + outcome.error();
}

// Stands both in the refusal sent in and in the text expected out. Its members are already in the
// fixed output order, so the dump can match it character for character.
constexpr const char* kQuota =
    R"({"code":"quotaExceeded","used":10,"limit":20,"bufferUsed":1,"bufferLimit":2})";

// The rows pin which evidence wins. 401 is a rejection even when the body holds a result; so is
// 403, unless the body has the code FORBIDDEN in exact case and complete quota details. With 200
// or 500, `error.json` beats a result, and without it a result counts even under 500. The storage
// code is found inside a longer message: "x ATTACHMENT_STORAGE_NOT_CONFIGURED y" gives the bare
// code, while other messages are replaced by the general one.
TEST(ServiceProcedure, ReadsTheResultOrTurnsTheRefusalIntoOneErrorText) {
    // kQuota closes itself; the four braces after it end `data`, `json`, `error` and the whole
    // object. The message "over" must not turn up in the expected text.
    const std::string quota_refusal =
        std::string(R"({"error":{"json":{"message":"over","data":{"code":"FORBIDDEN",)") +
        R"("attachmentQuota":)" + kQuota + "}}}}";
    static const struct {
        int status;
        std::string body;  // "" for a body that is no JSON
        std::string expected;
    } cases[] = {
        {200, R"({"result":{"data":{"json":{"key":"k","uploadUrl":"u"}}}})",
         R"({"key":"k","uploadUrl":"u"})"},
        {200, R"({"result":{"data":{"json":null}}})", "null"},
        {200, R"({"result":{"data":{}}})", "error: DESKTOP_UPLOAD_RESPONSE_INVALID"},
        {200, R"([1,2])", "error: DESKTOP_UPLOAD_RESPONSE_INVALID"},
        {200, R"({"error":{"json":{"message":"nope"}},"result":{"data":{"json":1}}})",
         R"(error: {"message":"DESKTOP_UPLOAD_AUTHORIZATION_FAILED","data":{}})"},
        {500, R"({"error":{"json":{"message":"x ATTACHMENT_STORAGE_NOT_CONFIGURED y"}}})",
         R"(error: {"message":"ATTACHMENT_STORAGE_NOT_CONFIGURED","data":{}})"},
        {500, R"({"error":{"json":{"message":"attachment_storage_not_configured"}}})",
         R"(error: {"message":"DESKTOP_UPLOAD_AUTHORIZATION_FAILED","data":{}})"},
        {500, R"({"message":"boom"})", "error: DESKTOP_UPLOAD_AUTHORIZATION_FAILED"},
        // An error without `json` falls through to the result.
        {500, R"({"error":{"message":"x"},"result":{"data":{"json":7}}})", "7"},
        {500, R"({"error":{"message":"x"}})", "error: DESKTOP_UPLOAD_RESPONSE_INVALID"},
        {401, R"({"result":{"data":{"json":1}}})", "error: DESKTOP_REMOTE_AUTH_REJECTED"},
        {403, quota_refusal,
         std::string(
             R"(error: {"message":"DESKTOP_UPLOAD_AUTHORIZATION_FAILED","data":{"attachmentQuota":)") +
             kQuota + "}}"},
        {403,
         R"({"error":{"json":{"data":{"code":"forbidden","attachmentQuota":{"code":"quotaExceeded","used":1,"limit":2}}}}})",
         "error: DESKTOP_REMOTE_AUTH_REJECTED"},
        {403,
         R"({"error":{"json":{"data":{"code":"FORBIDDEN","attachmentQuota":{"code":"quotaExceeded","used":1}}}}})",
         "error: DESKTOP_REMOTE_AUTH_REJECTED"},
        {403, R"({"error":{"json":{"message":"no"}}})", "error: DESKTOP_REMOTE_AUTH_REJECTED"},
        {403, "", "error: DESKTOP_REMOTE_AUTH_REJECTED"},
        {500, "", "error: DESKTOP_UPLOAD_RESPONSE_INVALID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        // An empty text stands for the error parse_procedure_body gives for it. Under 403 the
        // status wins over that error; under 500 the error comes through.
        const ProcedureBody body =
            c.body.empty() ? ProcedureBody(Err(kUploadResponseInvalid)) : parsed(c.body);
        EXPECT_EQ(outcome_text(parse_upload_authorization(static_cast<std::uint16_t>(c.status), body)),
                  c.expected);
    }
}

// With 200 the status settles nothing, so the read error passes through unchanged. With 403 there
// is no body to offer quota details, so the rejection code is the answer.
TEST(ServiceProcedure, AReadFailureReachesThePageUnlessTheStatusDecidesFirst) {
    const ProcedureBody failed = Err(kNetworkFailed);
    EXPECT_EQ(outcome_text(parse_upload_authorization(200, failed)), "error: DESKTOP_NETWORK_FAILED");
    EXPECT_EQ(outcome_text(parse_upload_authorization(403, failed)), "error: DESKTOP_REMOTE_AUTH_REJECTED");
}

// `used` and `limit` are required, and one bad value drops the whole detail; a bad buffer member
// drops just itself, as 0.5 does. The largest integer kept is 9007199254740991 (2^53 - 1), one
// more is refused, 0 is fine, and -1 and 1.0 are not. A detail under the wrong code is dropped
// too.
TEST(ServiceProcedure, KeepsOnlyCompleteQuotaDetailsWithExactIntegers) {
    static const struct {
        std::string error;
        std::string expected;
    } cases[] = {
        {R"({})", "{}"},
        {R"({"data":null})", "{}"},
        {R"({"data":{"attachmentQuota":{"code":"quotaExceeded","used":1,"limit":2}}})",
         R"({"attachmentQuota":{"code":"quotaExceeded","used":1,"limit":2}})"},
        // Members come out in the fixed order, whatever the service's order.
        {R"({"data":{"attachmentQuota":{"bufferLimit":4,"limit":2,"bufferUsed":3,"used":1,"code":"quotaExceeded","x":1}}})",
         R"({"attachmentQuota":{"code":"quotaExceeded","used":1,"limit":2,"bufferUsed":3,"bufferLimit":4}})"},
        {R"({"data":{"attachmentQuota":{"code":"quotaExceeded","used":1,"limit":2,"bufferUsed":0.5,"bufferLimit":4}}})",
         R"({"attachmentQuota":{"code":"quotaExceeded","used":1,"limit":2,"bufferLimit":4}})"},
        {R"({"data":{"attachmentQuota":{"code":"quotaExceeded","used":9007199254740992,"limit":2}}})", "{}"},
        {R"({"data":{"attachmentQuota":{"code":"quotaExceeded","used":9007199254740991,"limit":0}}})",
         R"({"attachmentQuota":{"code":"quotaExceeded","used":9007199254740991,"limit":0}})"},
        {R"({"data":{"attachmentQuota":{"code":"quotaExceeded","used":-1,"limit":2}}})", "{}"},
        {R"({"data":{"attachmentQuota":{"code":"quotaExceeded","used":1.0,"limit":2}}})", "{}"},
        {R"({"data":{"attachmentQuota":{"code":"quotaexceeded","used":1,"limit":2}}})", "{}"},
        {R"({"data":{"attachmentQuota":{"code":"fileTooLarge","used":1,"limit":2}}})", "{}"},
        {R"({"data":{"attachmentFileTooLarge":{"code":"fileTooLarge","size":5,"limit":4},"attachmentQuota":{"code":"quotaExceeded","used":1,"limit":2}}})",
         R"({"attachmentQuota":{"code":"quotaExceeded","used":1,"limit":2},"attachmentFileTooLarge":{"code":"fileTooLarge","size":5,"limit":4}})"},
        {R"({"data":{"attachmentFileTooLarge":{"code":"fileTooLarge","used":5,"limit":4}}})", "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // Comparing the dumped text, not the JSON values, also checks the order of the members.
        EXPECT_EQ(upload_quota_error(parsed(c.error)).dump(), c.expected);
    }
}

TEST(ServiceProcedure, BodyParsingIsBoundedInDepth) {
    // A bare number is a readable body; whether its shape is right is judged later.
    EXPECT_TRUE(parse_procedure_body("0").has_value());
    EXPECT_EQ(parse_procedure_body("").error(), kUploadResponseInvalid);
    EXPECT_EQ(parse_procedure_body("{").error(), kUploadResponseInvalid);
    // 100,000 open brackets must come back as the ordinary error. A parser that recursed once per
    // bracket without a bound could exhaust the stack before it answered.
    EXPECT_EQ(parse_procedure_body(std::string(100000, '[')).error(), kUploadResponseInvalid);
}

}  // namespace
}  // namespace korvane::transfer
