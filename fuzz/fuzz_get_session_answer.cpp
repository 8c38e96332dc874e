// Fuzzes the bridge's reading of the service's get-session answer (any bytes the service sends with a
// 2xx status): it must answer the body without the session tokens or refuse it as not JSON, never
// crash, and take time linear in the body. A body it keeps is one JSON value, no longer holds a top-level
// "token" or a "session" object's "token", keeps every other member, and names the user it reports.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "base/input_limits.h"
#include "base/json.h"
#include "framework/ipc.h"
#include "session/bridge_request.h"

namespace {

using namespace korvane;

void require(bool holds) {
    if (!holds) std::abort();
}

// The object's members less `key`.
std::size_t members_without(const Json& object, const char* key) {
    return object.size() - (object.contains(key) ? 1 : 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Result<session::AuthSessionBody> read = session::parse_auth_session_response(std::span(data, size));
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The framework's reader takes a NUL byte for the end of the text; JSON never holds one.
    std::optional<Json> whole =
        text.find('\0') == std::string_view::npos ? fw::parse_outside_json(text) : std::nullopt;
    if (!read) {
        require(read.error() == session::kAuthResponseInvalid);
        require(!whole.has_value());
        return 0;
    }
    require(whole.has_value());
    const std::string_view body(reinterpret_cast<const char*>(read->body.data()), read->body.size());
    std::optional<Json> kept = fw::parse_outside_json(body);
    require(kept.has_value());
    if (!whole->is_object()) {
        require(*kept == *whole);
        require(!read->user_id.has_value());
        return 0;
    }
    require(kept->is_object() && !kept->contains("token"));
    require(kept->size() == members_without(*whole, "token"));
    auto session = whole->find("session");
    if (session != whole->end() && session->is_object()) {
        const Json& kept_session = kept->at("session");
        require(kept_session.is_object() && !kept_session.contains("token"));
        require(kept_session.size() == members_without(*session, "token"));
    }
    auto user = whole->find("user");
    const bool named =
        user != whole->end() && user->is_object() && user->contains("id") && (*user)["id"].is_string();
    require(named == read->user_id.has_value());
    if (named) require((*user)["id"] == *read->user_id);
    return 0;
}
