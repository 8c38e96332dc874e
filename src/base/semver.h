// Semantic versions (major.minor.patch, an optional pre-release after "-" and build metadata after
// "+"), parsed strictly: no leading zeros in numeric parts, no empty identifiers, only ASCII letters,
// digits and "-" inside identifiers. Comparison follows the precedence rules of semantic versioning
// (build metadata is ignored). Values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace korvane {

struct SemVer {
    uint64_t major = 0;
    uint64_t minor = 0;
    uint64_t patch = 0;
    std::vector<std::string> pre_release;  // the dot-separated identifiers after "-"
    std::string build;                     // after "+", kept as written

    std::string to_string() const;
};

// Refuses anything that is not exactly one version, with "invalid version `{text}`" (the text
// clipped to 64 bytes). Linear in the text's length.
Result<SemVer> parse_semver(std::string_view text);

// Negative, zero or positive as `a` precedes, equals or follows `b`.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace korvane
