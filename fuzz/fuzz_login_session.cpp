// Fuzzes the reading of the service's get-session answer in the order the session fetch takes its
// steps (depth pre-scan, parse, no session without a user, then validate_login_session), so the
// copy and the later compact write of a kept session run on hostile payloads. A validated session
// names its owner on both sides and writes out as valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/input_limits.h"
#include "base/json_scanner.h"
#include "session/login_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvane;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    if (!json_depth_within(body)) return 0;
    Json payload = Json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
    if (payload.is_discarded() || !payload.is_object()) return 0;
    auto user = payload.find("user");
    if (user == payload.end() || user->is_null()) return 0;
    Result<session::ValidatedLoginSession> validated = session::validate_login_session(std::move(payload));
    if (!validated) {
        if (validated.error() != session::kLoginSessionInvalid) std::abort();
        return 0;
    }
    const Json& kept = validated->session;
    if (validated->owner_id.empty() || kept.at("user").at("id") != validated->owner_id ||
        kept.at("session").at("userId") != validated->owner_id)
        std::abort();
    if (!is_valid_json(kept.dump())) std::abort();
    return 0;
}
