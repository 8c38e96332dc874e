// The checks that a storage key belongs to the signed-in owner and that a pre-signed storage URL
// addresses exactly that key on the object-storage provider's hosts with a signature. Neither the
// service's upload authorisation nor its download redirect is trusted as it arrives; the page's own
// key is checked before the service is asked anything. Each check has one error text for every way
// of failing, so a page cannot learn which rule refused it.
//
// Pure functions without state; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/url.h"

namespace korvane::transfer {

inline constexpr std::string_view kAttachmentKeyDenied = "DESKTOP_ATTACHMENT_KEY_DENIED";
inline constexpr std::string_view kAttachmentRedirectDenied = "DESKTOP_ATTACHMENT_REDIRECT_DENIED";

// The longest storage key accepted, in bytes.
inline constexpr std::size_t kMaxStorageKeyBytes = 2048;

// The provider's two-label domain that ends every storage host (fourth and fifth labels).
std::string_view storage_provider_domain();

// `key` is "things/" + `owner_id` + "/" + one or more safe segments. Error: kAttachmentKeyDenied.
Result<void> check_storage_key(std::string_view key, std::string_view owner_id);

// `url` is an https URL on a storage host, with no credentials, port, or fragment, whose path is
// "/" + `key` and whose query carries a non-empty "q-signature". Answers the parsed URL, which the
// caller addresses its storage request with. Error: kAttachmentRedirectDenied.
Result<Url> check_storage_url(std::string_view url, std::string_view key);

}  // namespace korvane::transfer
