/*
 * Turns untrusted connection values into a checked `HandoffCredentials` and converts that to and
 * from the stored JSON record. An install with a key passes its arguments straight to validation;
 * one without a key reads the stored record, matches its device id and sends the stored values
 * through the same validation. Rendering does no checks of its own, so it relies on being given
 * settled credentials. Nothing is cached: each call that needs the record reads it again.
 */
#include "integrations/ai_handoff_credentials.h"

#include "base/url.h"
#include "integrations/ai_handoff_files.h"
#include "integrations/ai_handoff_text.h"
#include "integrations/lexeme_json.h"

namespace korvane::integrations {

namespace {

// Works on bytes, so a non-ASCII character fails at its first byte, as does a surrounding space.
bool is_token(std::string_view text, std::size_t max_bytes) {
    if (text.empty() || text.size() > max_bytes) return false;
    for (char c : text) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '_' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

Result<std::string> normalised_api_base(std::string_view text) {
    Result<Url> url = Url::parse(trim_unicode_white_space(text));
    if (!url) return Err(kApiBaseInvalid);
    if (url->scheme() != "https" && url->scheme() != "http") return Err(kApiBaseInvalid);
    // `has_host` has to come first, since the serialized host is dereferenced right after it.
    if (!url->has_host() || url->host_serialized()->empty()) return Err(kApiBaseInvalid);
    if (url->query() || url->fragment() || url->has_credentials()) return Err(kApiBaseInvalid);
    std::string href = url->href();
    // Removes every trailing slash, not just one: a base ending in "/api//" is kept ending in
    // "/api".
    while (!href.empty() && href.back() == '/')
        href.pop_back();
    return href;
}

// The member's text when it is a JSON text, else the empty text.
std::string text_member(const LexemeJson& object, std::string_view key) {
    const LexemeJson* value = object.find(key);
    return value != nullptr && value->is_string() ? value->text() : std::string();
}

// A missing file, a failed read and bad JSON all become nullopt, so callers cannot tell them apart
// and no read error reaches the page from here.
std::optional<LexemeJson> read_stored_object(const std::filesystem::path& credentials_file) {
    Result<std::optional<std::string>> text = read_text_file(credentials_file);
    if (!text || !*text) return std::nullopt;
    Result<LexemeJson> parsed = parse_lexeme_json(**text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

}  // namespace

Result<HandoffCredentials> validate_handoff_credentials(std::string_view api_base, std::string_view device_id,
                                                        std::string_view device_name,
                                                        std::string_view device_key) {
    HandoffCredentials credentials;
    credentials.api_base = TRY(normalised_api_base(api_base));
    if (!is_token(device_id, 128)) return Err(kDeviceIdInvalid);
    if (!is_token(device_key, 256)) return Err(kDeviceKeyInvalid);
    const std::string_view name = trim_unicode_white_space(device_name);
    const std::size_t length = character_count(name);
    if (length < 1 || length > 80 || has_control_character(name)) return Err(kDeviceNameInvalid);
    credentials.device_id = std::string(device_id);
    credentials.device_key = std::string(device_key);
    credentials.device_name = std::string(name);
    return credentials;
}

Result<HandoffCredentials> settle_install_credentials(const std::filesystem::path& credentials_file,
                                                      std::string_view api_base, std::string_view device_id,
                                                      std::string_view device_name,
                                                      std::string_view device_key) {
    // A key of white space alone counts as absent. The trimming serves this test only: a real key
    // with a space around it goes on unchanged and is refused.
    if (!trim_unicode_white_space(device_key).empty())
        return validate_handoff_credentials(api_base, device_id, device_name, device_key);

    std::optional<LexemeJson> stored = read_stored_object(credentials_file);
    if (!stored) return Err(kNoStoredConnection);
    // An absent "deviceId" reads as empty and would equal an empty argument; the validation below
    // then rejects the empty id.
    if (text_member(*stored, "deviceId") != device_id) return Err(kNoStoredConnection);
    Result<HandoffCredentials> reused =
        validate_handoff_credentials(text_member(*stored, "apiBase"), text_member(*stored, "deviceId"),
                                     device_name, text_member(*stored, "deviceKey"));
    // The name is the only value here that comes from the caller, and it is checked last, so its
    // error means the stored values passed. `api_base` is ignored on this path.
    if (!reused && reused.error() != kDeviceNameInvalid) return Err(kNoStoredConnection);
    return reused;
}

std::optional<StoredDevice> read_stored_device(const std::filesystem::path& credentials_file) {
    std::optional<LexemeJson> stored = read_stored_object(credentials_file);
    if (!stored) return std::nullopt;
    return StoredDevice{text_member(*stored, "deviceId"), text_member(*stored, "deviceName")};
}

std::string render_credentials(const HandoffCredentials& credentials) {
    LexemeJson record = LexemeJson::object();
    // These member names must stay the same as those looked up above, or existing connections stop
    // being found.
    record.append_member("apiBase", LexemeJson::string(credentials.api_base));
    record.append_member("deviceId", LexemeJson::string(credentials.device_id));
    record.append_member("deviceName", LexemeJson::string(credentials.device_name));
    record.append_member("deviceKey", LexemeJson::string(credentials.device_key));
    return render_pretty_json(record) + "\n";
}

}  // namespace korvane::integrations
