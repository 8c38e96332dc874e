/*
 * Parsing cuts the text from the outside in: build metadata at the first "+", then the pre-release
 * at the first "-", then three numbers between dots. Each piece is checked as it is cut, and any
 * failure returns the same refusal quoting the whole input. Comparison relies on what parsing
 * guarantees, above all that numeric pre-release identifiers carry no leading zeros.
 */
#include "base/semver.h"
#include "base/ascii.h"

#include <algorithm>
#include <limits>

namespace korvane {
namespace {

bool is_identifier_char(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Empty text is not a number, which lets parse_number refuse a missing part such as the middle of
// "1..3".
bool all_digits(std::string_view text) {
    for (char c : text) {
        if (!is_ascii_digit(c)) return false;
    }
    return !text.empty();
}

// A numeric part: digits only, no leading zero, fits 64 bits.
bool parse_number(std::string_view text, uint64_t& out) {
    if (!all_digits(text) || (text.size() > 1 && text[0] == '0')) return false;
    uint64_t value = 0;
    for (char c : text) {
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so the value never wraps: after 1844674407370955161 a digit 5
        // still fits (the 64-bit maximum), a 6 is refused.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

// Dot-separated identifiers; numeric ones without leading zeros when `numeric_rule` holds.
bool split_identifiers(std::string_view text, bool numeric_rule, std::vector<std::string>* out) {
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // Also catches a trailing dot: for "rc." the second round starts at the end of the text
        // and finds an empty part.
        if (part.empty()) return false;
        for (char c : part) {
            if (!is_identifier_char(c)) return false;
        }
        if (numeric_rule && all_digits(part) && part.size() > 1 && part[0] == '0') return false;
        if (out) out->emplace_back(part);
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

std::string refusal(std::string_view text) {
    constexpr std::size_t kQuoted = 64;
    std::string quoted(text.substr(0, kQuoted));
    return "invalid version `" + quoted + (text.size() > kQuoted ? "…`" : "`");
}

}  // namespace

std::string SemVer::to_string() const {
    std::string text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    for (std::size_t i = 0; i < pre_release.size(); ++i) {
        text += i == 0 ? "-" : ".";
        text += pre_release[i];
    }
    if (!build.empty()) text += "+" + build;
    return text;
}

Result<SemVer> parse_semver(std::string_view text) {
    SemVer version;
    std::string_view rest = text;
    // The build goes first because it may itself contain "-": in "1.0.0+a-b" the dash belongs to
    // the build and starts no pre-release.
    const std::size_t plus = rest.find('+');
    if (plus != std::string_view::npos) {
        const std::string_view build = rest.substr(plus + 1);
        if (!split_identifiers(build, false, nullptr)) return Err(refusal(text));
        version.build = std::string(build);
        rest = rest.substr(0, plus);
    }
    const std::size_t dash = rest.find('-');
    if (dash != std::string_view::npos) {
        if (!split_identifiers(rest.substr(dash + 1), true, &version.pre_release)) return Err(refusal(text));
        rest = rest.substr(0, dash);
    }
    const std::size_t first = rest.find('.');
    const std::size_t second = first == std::string_view::npos ? first : rest.find('.', first + 1);
    if (second == std::string_view::npos) return Err(refusal(text));
    if (!parse_number(rest.substr(0, first), version.major) ||
        !parse_number(rest.substr(first + 1, second - first - 1), version.minor) ||
        !parse_number(rest.substr(second + 1), version.patch)) {
        return Err(refusal(text));
    }
    return version;
}

int compare_semver(const SemVer& a, const SemVer& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    // A version with a pre-release precedes the same version without one.
    if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty() ? 1 : -1;
    // Identifiers are compared pairwise and the first difference decides: "alpha.1" precedes
    // "alpha.beta" because 1 is numeric, and "alpha.2" precedes "alpha.10" by length.
    const std::size_t common = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < common; ++i) {
        const std::string& x = a.pre_release[i];
        const std::string& y = b.pre_release[i];
        const bool x_numeric = all_digits(x);
        const bool y_numeric = all_digits(y);
        if (x_numeric && y_numeric) {
            // No leading zeros, so the longer number is the larger one.
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
            // Equal lengths make text order the same as numeric order, so identifiers too large
            // for 64 bits still compare correctly.
            if (x != y) return x < y ? -1 : 1;
            continue;
        }
        // Numeric identifiers precede alphanumeric ones.
        if (x_numeric != y_numeric) return x_numeric ? -1 : 1;
        if (x != y) return x < y ? -1 : 1;
    }
    // With all shared identifiers equal, the shorter list comes first: "alpha" precedes "alpha.1".
    if (a.pre_release.size() != b.pre_release.size())
        return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
    return 0;
}

}  // namespace korvane
