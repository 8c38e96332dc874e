// The one reader of JSON that comes from outside the process and is read leniently, as the JSON
// library reads it (a byte-order mark before the value is passed over): the service's answers, a
// page's messages, files the program keeps that other programs may touch. The strict reader for the
// program's own records is strict_json.h.
//
// Linear in the text's length: every object keeps a hash of its keys while it is built, so a key
// given twice keeps its first position and its last value (as the library's own parse of an
// insertion-ordered object does, but without a search per member). A value nested deeper than
// kMaxJsonDepth is refused, so the node can be copied, written and compared recursively afterwards.
// Any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "base/json.h"

namespace korvane {

// The value, or none for text that is not one JSON value or that nests deeper than kMaxJsonDepth.
std::optional<Json> parse_outside_json(std::string_view text);

// As above, with some objects of the text standing for other values: `replaced` lists, in ascending
// order, which objects (counted from 0 by their opening braces in text order) are replaced, and
// `replacement(i)` makes the value of the i-th of them in the list. What such an object holds is
// passed over (its objects are still counted).
std::optional<Json> parse_outside_json(std::string_view text, std::span<const std::size_t> replaced,
                                       const std::function<Json(std::size_t)>& replacement);

}  // namespace korvane
