// The member splitter: lets a command reader find one member's raw text inside an arguments object
// without building a node per value. By the scanner's rules (json_scanner.h). Pure functions; any
// thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_scanner.h"
#include "base/result.h"

namespace korvane {

struct RawMember {
    std::string key;         // unescaped
    std::string_view value;  // the value's exact text, without surrounding whitespace
    // How many arrays and objects the value opens inside one another (0 for a scalar, 1 for "[]"),
    // learnt by the same pass, so a depth limit needs no second scan of the value.
    std::size_t depth = 0;
};

struct RawObject {
    JsonKind kind = JsonKind::Null;
    std::vector<RawMember> members;  // every member in text order; empty unless kind is Object

    // A key that occurs more than once counts with its last value, as a DOM parse of the same text
    // (nlohmann's, whose object keeps the key's first position) would give.
    const RawMember* find(std::string_view key) const;
};

// Checks that the whole text is one valid JSON value and, when it is an object, lists its members
// with their raw value texts. Fails with "invalid JSON at byte {offset}".
Result<RawObject> split_top_level_members(std::string_view json_text);

}  // namespace korvane
