// The URL Standard's host parser and host serialiser: domains (through domain-to-ASCII), IPv4 in
// every number form, IPv6, and opaque hosts of non-special schemes. Internal to korvane_base.
// Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane::url_detail {

enum class HostKind { kSpecial, kOpaque };

// Parses `input` (still percent-encoded, well-formed UTF-8) and returns the host's serialisation:
// a lower-case ASCII domain, dotted-decimal IPv4, bracketed compressed IPv6, or the opaque host.
// Nothing when the input is not a valid host.
std::optional<std::string> parse_host(std::string_view input, HostKind kind);

// Domain to ASCII with UTS #46 processing as URLs use it (nontransitional, hyphens not checked,
// bidi and joiner rules checked, no DNS length limits). Nothing on failure or an empty result.
std::optional<std::string> domain_to_ascii(std::string_view domain_utf8);

}  // namespace korvane::url_detail
