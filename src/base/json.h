// JSON documents keep their members in insertion order (pages and files compare texts), so every
// module uses this alias rather than nlohmann::json.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace korvane {

using Json = nlohmann::ordered_json;

// The member `key` of `object`, or null when `object` is not an object or has no such member.
inline const Json* find_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

}  // namespace korvane
