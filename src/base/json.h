// JSON documents keep their members in insertion order (pages and files compare texts), so every
// module uses this alias rather than nlohmann::json.
#pragma once

#include <nlohmann/json.hpp>

namespace korvane {

using Json = nlohmann::ordered_json;

}  // namespace korvane
