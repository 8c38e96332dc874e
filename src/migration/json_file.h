// Reading the migration store's small JSON files back: the whole file as text, and a strict parse
// of exactly one JSON value. Thread: any; no shared state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace korvane::migration {

// The whole file, or nothing when it is missing or cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

enum class TopLevelKeys {
    LastWins,     // a plain JSON value: a repeated key keeps its last value
    MustBeUnique  // a record: a key given twice makes the text invalid
};

// Exactly one JSON value with nothing but white space after it (no byte-order mark, no comments, no
// NUL byte), nested at most kMaxJsonDepth deep, so that a hostile file cannot exhaust the stack of
// the code that copies or writes the value later. Nothing when the text is not such a value.
std::optional<Json> parse_json_text(std::string_view text, TopLevelKeys keys = TopLevelKeys::LastWins);

}  // namespace korvane::migration
