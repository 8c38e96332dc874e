// Fuzzes what the attachment transfers trust from the service and the page: the storage key and
// storage URL checks, and the reading of a procedure answer with its quota refusals. Checks what the
// transfers rely on: an accepted key is a plain path under its owner, an accepted URL addresses that
// key on a storage host with a signature, and a refusal reaches the page only as one of the fixed
// codes or as a JSON text whose message is one of the two fixed texts.
//
// Input: lines separated by '\n': the key, the owner id, the URL; the rest (newlines included) is an
// answer body, read with the status 200, 401, 403 or 500 chosen by the first byte of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "transfer/service_procedure.h"
#include "transfer/storage_checks.h"

namespace {

using namespace korvane;
using namespace korvane::transfer;

std::string_view next_line(std::string_view& input) {
    const std::size_t end = input.find('\n');
    const std::string_view line = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    return line;
}

void require(bool holds) {
    if (!holds) std::abort();
}

void check_key_and_url(std::string_view key, std::string_view owner, std::string_view url) {
    if (!check_storage_key(key, owner)) return;
    const std::string prefix = "things/" + std::string(owner) + "/";
    require(key.size() <= kMaxStorageKeyBytes && key.starts_with(prefix) && key.size() > prefix.size());
    require(key.find("//") == std::string_view::npos && !key.ends_with("/"));
    for (const char c : key) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.' || c == '_' || c == '/';
        require(safe);
    }
    Result<Url> checked = check_storage_url(url, key);
    if (!checked) return;
    require(checked->scheme() == "https" && !checked->has_credentials() && !checked->port_number());
    require(!checked->fragment().has_value());
    require(checked->pathname() == "/" + std::string(key));
    const std::string host = checked->hostname();
    require(host.ends_with("." + std::string(storage_provider_domain())));
    // The answer parses again to the same URL: what the request is sent to is what was checked.
    Result<Url> again = Url::parse(checked->href());
    require(again.has_value() && again->href() == checked->href());
}

void check_answer(std::uint16_t status, std::string_view body) {
    const ProcedureBody parsed = parse_procedure_body(body);
    Result<Json> outcome = parse_upload_authorization(status, parsed);
    if (outcome) {
        require(status != 401 && status != 403 && parsed.has_value());
        return;
    }
    const std::string& error = outcome.error();
    if (error.starts_with("{")) {
        const Json text = Json::parse(error);
        require(text.is_object() && text.size() == 2);
        const std::string message = text.at("message").get<std::string>();
        require(message == kStorageNotConfigured || message == kUploadAuthorizationFailed);
        require(text.at("data").is_object() && text.at("data").size() <= 2);
        return;
    }
    require(error == kRemoteAuthRejected || error == kUploadAuthorizationFailed ||
            error == kUploadResponseInvalid);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    static constexpr std::uint16_t kStatuses[] = {200, 401, 403, 500};
    const std::uint16_t status = input.empty() ? 200 : kStatuses[static_cast<unsigned char>(input[0]) % 4];
    const std::string_view key = next_line(input);
    const std::string_view owner = next_line(input);
    const std::string_view url = next_line(input);
    check_key_and_url(key, owner, url);
    check_answer(status, input);
    return 0;
}
