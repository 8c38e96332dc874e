/*
 * Decides whether a storage key lies under its owner's prefix and whether a URL addresses that key
 * on the storage provider's hosts. The key check works on plain bytes and path segments; the URL
 * check parses the text, splits the host into labels and compares the path with the key. The URL
 * check does not examine the key itself, so a caller that needs the owner rule has to run the key
 * check as well. Helpers answer yes or no, and each public check turns a no into its single error
 * text.
 */
#include "transfer/storage_checks.h"

#include <vector>

#include "korvane/build_config.h"

namespace korvane::transfer {

namespace {

bool is_ascii_letter_or_digit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Leaves out "/", so an owner id cannot stretch over several path segments.
bool is_owner_byte(char c) {
    return is_ascii_letter_or_digit(c) || c == '-' || c == '.' || c == '_';
}

bool is_key_byte(char c) {
    return is_owner_byte(c) || c == '/';
}

// Splits at every `separator`, keeping empty pieces (a trailing one included).
std::vector<std::string_view> split_keeping_empty(std::string_view text, char separator) {
    // The result has at least one piece, even for empty text, so callers may use `front()` without
    // a test.
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

bool is_host_label(std::string_view label) {
    if (label.empty()) return false;
    for (const char c : label) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    return true;
}

// The bucket label ends in "-" and a number; nothing before the "-" is required.
bool is_bucket_label(std::string_view label) {
    // The last dash counts: "my-files-12" has the digits "12" and passes, while "files-" and
    // "files-12a" fail.
    const std::size_t dash = label.rfind('-');
    if (dash == std::string_view::npos) return false;
    const std::string_view digits = label.substr(dash + 1);
    if (digits.empty()) return false;
    for (const char c : digits) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// An empty "q-signature" is passed over, and a later non-empty one still satisfies the rule. The
// value itself is not verified.
bool has_signature(const Url& url) {
    if (!url.query()) return false;
    for (const auto& [name, value] : parse_form_urlencoded(*url.query())) {
        if (name == "q-signature" && !value.empty()) return true;
    }
    return false;
}

Unexpected<std::string> key_denied() {
    return Err(std::string(kAttachmentKeyDenied));
}

Unexpected<std::string> redirect_denied() {
    return Err(std::string(kAttachmentRedirectDenied));
}

}  // namespace

std::string_view storage_provider_domain() {
    return build_config::kStorageDomain;
}

Result<void> check_storage_key(std::string_view key, std::string_view owner_id) {
    // An empty owner would make the prefix "things//", which names nobody.
    if (owner_id.empty()) return key_denied();
    for (const char c : owner_id) {
        if (!is_owner_byte(c)) return key_denied();
    }
    if (key.size() > kMaxStorageKeyBytes) return key_denied();
    const std::string prefix = "things/" + std::string(owner_id) + "/";
    if (!key.starts_with(prefix)) return key_denied();
    // With owner "u1", "things/u1/a.png" passes, but "things/u1/" ends in an empty segment and is
    // refused. The owner is a segment too, so an owner id of "." or "..", which the byte test lets
    // through, fails here.
    for (const std::string_view segment : split_keeping_empty(key, '/')) {
        if (segment.empty() || segment == "." || segment == "..") return key_denied();
    }
    // Excludes "%", "?", "#" and the backslash, so a key that passes cannot hold an escape, a
    // query or a fragment.
    for (const char c : key) {
        if (!is_key_byte(c)) return key_denied();
    }
    return {};
}

Result<Url> check_storage_url(std::string_view text, std::string_view key) {
    auto parsed = Url::parse(text);
    if (!parsed) return redirect_denied();
    const Url& url = *parsed;
    // A URL without a host gives a single empty label, which the label count below refuses.
    const std::vector<std::string_view> labels =
        split_keeping_empty(url.host_serialized() ? std::string_view(*url.host_serialized()) : "", '.');

    // Every fact is computed before any decision, so no rule's outcome depends on another's.
    const bool bucket_rule = is_bucket_label(labels.front());
    bool label_rule = true;
    for (const std::string_view label : labels)
        label_rule = label_rule && is_host_label(label);
    const bool signature_rule = has_signature(url);

    const std::vector<std::string_view> domain = split_keeping_empty(storage_provider_domain(), '.');
    if (url.scheme() != "https") return redirect_denied();
    if (!url.username().empty()) return redirect_denied();
    if (!url.password().empty()) return redirect_denied();
    if (url.port_number()) return redirect_denied();
    if (url.fragment()) return redirect_denied();
    // Must come before the indexed tests, which rely on five labels. If the domain were
    // "example.com", "files-12.cos.north.example.com" would fit; the third label is free as long
    // as it is a valid host label.
    if (labels.size() != 5) return redirect_denied();
    if (labels[1] != "cos") return redirect_denied();
    if (domain.size() != 2 || labels[3] != domain[0] || labels[4] != domain[1]) return redirect_denied();
    if (!label_rule || !bucket_rule) return redirect_denied();
    // The whole path has to match, so a longer path that merely starts with the key is refused.
    if (url.pathname() != "/" + std::string(key)) return redirect_denied();
    if (!signature_rule) return redirect_denied();
    return parsed;
}

}  // namespace korvane::transfer
