#include "commands/json_input.h"

#include <algorithm>

#include "base/json_bytes.h"

namespace korvane::commands {

const Json& JsonInput::node() const {
    if (m_node) return *m_node;
    if (!m_parsed) {
        // The text was cut from a document that was already checked, so a parse failure cannot
        // happen; should it, the value reads as null and is refused like any other wrong type.
        Json parsed = Json::parse(*m_raw, nullptr, /*allow_exceptions=*/false);
        m_parsed = parsed.is_discarded() ? Json() : std::move(parsed);
    }
    return *m_parsed;
}

bool JsonInput::is_null() const {
    if (m_node) return m_node->is_null();
    if (m_parsed) return m_parsed->is_null();
    return *m_raw == "null";
}

std::optional<std::vector<JsonMember>> object_members(const JsonInput& input) {
    if (auto raw = input.raw(); raw && !input.has_parsed()) {
        auto split = split_top_level_members(*raw);
        if (!split || split->kind != JsonKind::Object) return std::nullopt;
        // A key given twice keeps its first position and its last value, as a parsed object does.
        std::vector<JsonMember> members;
        members.reserve(split->members.size());
        for (const RawMember& member : split->members) {
            auto same = std::find_if(members.begin(), members.end(),
                                     [&](const JsonMember& seen) { return seen.key == member.key; });
            if (same != members.end()) {
                same->value = JsonInput(member.value);
            } else {
                members.push_back(JsonMember{member.key, JsonInput(member.value)});
            }
        }
        return members;
    }
    const Json& node = input.node();
    if (!node.is_object()) return std::nullopt;
    std::vector<JsonMember> members;
    members.reserve(node.size());
    for (auto it = node.begin(); it != node.end(); ++it) {
        members.push_back(JsonMember{it.key(), JsonInput(it.value())});
    }
    return members;
}

Result<Bytes> decode_bytes(const JsonInput& input) {
    if (auto raw = input.raw(); raw && !input.has_parsed()) {
        auto bytes = decode_byte_array(*raw);
        if (bytes) return std::move(bytes).value();
        // A refused chunk is rare: the parsed value gives the reason, so both paths refuse alike.
    }
    return decode_bytes(input.node());
}

}  // namespace korvane::commands
