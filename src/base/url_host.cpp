// Host parsing and serialisation: IPv4 (all number forms), IPv6, opaque hosts, and the checks that
// follow domain-to-ASCII.

#include "base/url_host.h"

#include <array>
#include <cstdint>
#include <vector>

#include "base/url_encoding.h"

namespace korvane::url_detail {

namespace {

// Turns the text of a host into its serialised form, or into nothing when the text is not a valid
// host. parse_host picks the route: a leading '[' leads to parse_ipv6 and serialize_ipv6, an
// opaque host is checked and percent-encoded, and the rest is decoded, passed through
// domain_to_ascii and then checked for forbidden characters. The IPv4 test comes last, since it
// has to see the digits and dots that decoding and mapping produce. The helpers keep no state
// between calls and report failure as an empty optional.
bool is_forbidden_host_code_point(unsigned char c) {
    // The length is given because the list begins with a NUL; built from the pointer alone, the
    // view would be empty and nothing would be forbidden.
    static constexpr std::string_view kForbidden("\0\t\n\r #/:<>?@[\\]^|", 17);
    return kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// '%' counts here because the input was already decoded once: "%2541" arrives as "%41" and is
// refused, not decoded again.
bool is_forbidden_domain_code_point(unsigned char c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Returns at least one part, even for empty text, so callers may use back() unchecked. Empty parts
// are kept: "1..2" gives "1", "" and "2".
std::vector<std::string_view> split_on_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// The IPv4 number parser: decimal, "0x"/"0X" hex, or leading-zero octal; an empty remainder after
// the prefix counts as zero. Values saturate well above 2^32, which is failure anyway.
std::optional<uint64_t> parse_ipv4_number(std::string_view input) {
    // This is what makes "1..2" fail in parse_ipv4.
    if (input.empty()) return std::nullopt;
    int radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        // A lone "0" is too short for either prefix and stays decimal.
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    uint64_t value = 0;
    for (char c : input) {
        int digit = hex_value(c);
        if (digit < 0 || digit >= radix) return std::nullopt;
        value = value * radix + digit;
        // The clamp stops a long run of digits from wrapping round to a small, acceptable value.
        // From 2^40 one more step gives at most 2^40 * 16 + 15, which still fits.
        if (value > (uint64_t{1} << 40)) value = uint64_t{1} << 40;
    }
    return value;
}

// Looks at the last part only, after dropping one trailing dot, so "a.b.7." counts as ending in a
// number.
bool ends_in_a_number(std::string_view input) {
    std::vector<std::string_view> parts = split_on_dots(input);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty()) {
        bool all_digits = true;
        for (char c : last)
            all_digits = all_digits && is_ascii_digit(c);
        // Decided before parsing, so "a.09" is sent to parse_ipv4 and fails there as bad octal;
        // otherwise it would pass as a domain.
        if (all_digits) return true;
    }
    return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view input) {
    std::vector<std::string_view> parts = split_on_dots(input);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<uint64_t> numbers;
    for (std::string_view part : parts) {
        std::optional<uint64_t> number = parse_ipv4_number(part);
        if (!number) return std::nullopt;
        numbers.push_back(*number);
    }
    for (size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
    uint64_t address = numbers.back();
    for (size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift) out.push_back('.');
    }
    return out;
}

std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view input) {
    std::array<uint16_t, 8> address{};
    int piece_index = 0;
    // Index of the first piece after "::", or -1 while none was seen.
    int compress = -1;
    size_t p = 0;
    const auto at = [&](size_t k) -> int {
        return k < input.size() ? static_cast<unsigned char>(input[k]) : -1;
    };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        // The piece skipped here stays zero, so "::" stands for at least one zero piece.
        compress = ++piece_index;
    }
    while (at(p) != -1) {
        if (piece_index == 8) return std::nullopt;
        if (at(p) == ':') {
            // A second "::" would leave the number of zeros in each gap undecided.
            if (compress != -1) return std::nullopt;
            ++p;
            compress = ++piece_index;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && is_ascii_hex_digit(at(p))) {
            value = value * 16 + hex_value(at(p));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            // The digits were read as hex; step back and read them again as decimal.
            p -= length;
            // The dotted tail takes two pieces, so it can start at index 6 at the latest.
            if (piece_index > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return std::nullopt;
                }
                if (!is_ascii_digit(at(p))) return std::nullopt;
                while (is_ascii_digit(at(p))) {
                    int number = at(p) - '0';
                    if (ipv4_piece == -1)
                        ipv4_piece = number;
                    else if (ipv4_piece == 0)
                        return std::nullopt;
                    else
                        ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                // Two bytes share a piece: 192 then 168 gives 192 * 256 + 168, or 0xc0a8.
                address[piece_index] = static_cast<uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single colon may not end the address; in "1::" the second colon is still ahead
            // here.
            if (at(p) == -1) return std::nullopt;
        } else if (at(p) != -1) {
            return std::nullopt;
        }
        address[piece_index] = static_cast<uint16_t>(value);
        ++piece_index;
    }
    // Moves the pieces read after "::" to the end, last one first, leaving zeros in the gap. For
    // "::1", compress is 1 and piece_index 2, so one swap takes the 1 from index 1 to index 7.
    if (compress != -1) {
        int swaps = piece_index - compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return std::nullopt;
    }
    return address;
}

// Lower-case hex pieces; the first longest run of two or more zero pieces becomes "::".
std::string serialize_ipv6(const std::array<uint16_t, 8>& address) {
    // Starting best at 1 keeps a lone zero piece written as "0".
    int compress = -1, best = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && address[j] == 0)
            ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = (j == i) ? i + 1 : j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        if (i == compress) {
            // Any earlier piece has already written its own colon, so only a run at the start
            // needs both.
            out += (i == 0) ? "::" : ":";
            i += best - 1;
            continue;
        }
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            int digit = (address[i] >> shift) & 0xF;
            // Drops leading zeros but keeps the last digit, so 0x00a0 gives "a0" and 0 gives "0".
            if (digit || started || shift == 0) {
                out.push_back(kHex[digit]);
                started = true;
            }
        }
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

std::optional<std::string> parse_opaque_host(std::string_view input) {
    for (char c : input)
        if (c != '%' && is_forbidden_host_code_point(static_cast<unsigned char>(c))) return std::nullopt;
    return percent_encode(input, EncodeSet::kC0Control);
}

}  // namespace

std::optional<std::string> parse_host(std::string_view input, HostKind kind) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return std::nullopt;
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::nullopt;
        return serialize_ipv6(*address);
    }
    // Opaque hosts leave before decoding, so they never reach the domain or IPv4 steps.
    if (kind == HostKind::kOpaque) return parse_opaque_host(input);
    // Decoding can yield bytes that are not UTF-8, so they are repaired before the domain step.
    std::string domain = to_well_formed_utf8(percent_decode(input));
    std::optional<std::string> ascii_domain = domain_to_ascii(domain);
    if (!ascii_domain) return std::nullopt;
    // Checked after decoding, which can bring in delimiters: "a%2Fb" has become "a/b" by now.
    for (char c : *ascii_domain)
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
    // There is no way back to a domain from here: "1.2.3.4.5" fails as IPv4 and so fails as a
    // host.
    if (ends_in_a_number(*ascii_domain)) return parse_ipv4(*ascii_domain);
    return ascii_domain;
}

}  // namespace korvane::url_detail
