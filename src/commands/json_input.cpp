#include "commands/json_input.h"

#include <string_view>
#include <unordered_map>

#include "base/json_bytes.h"
#include "base/json_members.h"
#include "framework/ipc.h"

namespace korvane::commands {

const Json& JsonInput::node() const {
    if (m_node) return *m_node;
    if (!m_parsed) {
        // The text was cut from a document that was already checked, and the argument readers refuse
        // a value nested too deeply before they look at it, so a parse failure cannot happen; should
        // it, the value reads as null and is refused like any other wrong type.
        auto parsed = fw::parse_outside_json(*m_raw);
        if (parsed && m_side) fw::resolve_bytes_markers(*parsed, *m_side);
        m_parsed = parsed ? std::move(*parsed) : Json();
    }
    return *m_parsed;
}

bool JsonInput::is_null() const {
    if (m_node) return m_node->is_null();
    if (m_parsed) return m_parsed->is_null();
    return *m_raw == "null";
}

namespace {

// The members of an outlined object; a key given twice keeps its first position and its last value,
// as a parsed object does. The hash points into the outline, which outlives it.
std::vector<JsonMember> outline_members(RawValue& outline, const fw::SideBytes* side) {
    std::vector<JsonMember> members;
    members.reserve(outline.members.size());
    std::unordered_map<std::string_view, std::size_t> seen;
    seen.reserve(outline.members.size());
    for (RawField& field : outline.members) {
        auto [same, added] = seen.try_emplace(field.key, members.size());
        if (added) {
            members.push_back(JsonMember{field.key, JsonInput(field.value, side)});
        } else {
            members[same->second].value = JsonInput(field.value, side);
        }
    }
    return members;
}

}  // namespace

std::optional<std::vector<JsonMember>> object_members(const JsonInput& input) {
    if (RawValue* outline = input.outline(); outline && !input.has_parsed()) {
        if (outline->kind != JsonKind::Object) return std::nullopt;
        if (outline->listed) return outline_members(*outline, input.side());
    }
    if (auto raw = input.raw(); raw && !input.has_parsed()) {
        auto split = split_top_level_members(*raw);
        if (!split || split->kind != JsonKind::Object) return std::nullopt;
        // A key given twice keeps its first position and its last value, as a parsed object does. The
        // hash points into the split, which outlives it, so a page's many members cost one pass.
        std::vector<JsonMember> members;
        members.reserve(split->members.size());
        std::unordered_map<std::string_view, std::size_t> seen;
        seen.reserve(split->members.size());
        for (const RawMember& member : split->members) {
            auto [same, added] = seen.try_emplace(member.key, members.size());
            if (added) {
                members.push_back(
                    JsonMember{member.key, JsonInput(member.value, member.depth, input.side())});
            } else {
                members[same->second].value = JsonInput(member.value, member.depth, input.side());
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

Result<ByteArgument> decode_byte_argument(const JsonInput& input) {
    if (auto raw = input.raw(); raw && !input.has_parsed()) {
        if (const auto* beside = fw::side_bytes_of(*raw, input.side())) {
            // The bytes stay where they arrived, sealed against any change: the body reads them there.
            if (input.side()->owner) return ByteArgument(*beside, input.side()->owner);
            return ByteArgument(Bytes(beside->begin(), beside->end()));
        }
        if (RawValue* outline = input.outline(); outline && outline->bytes) {
            Bytes bytes = std::move(*outline->bytes);
            outline->bytes.reset();
            return ByteArgument(std::move(bytes));
        }
        auto bytes = decode_byte_array(*raw);
        if (bytes) return ByteArgument(std::move(bytes).value());
        // A refused chunk is rare: the parsed value gives the reason, so both paths refuse alike.
    }
    return ByteArgument(TRY(decode_bytes(input.node())));
}

Result<Bytes> decode_bytes(const JsonInput& input) {
    return Bytes(TRY(decode_byte_argument(input)));
}

}  // namespace korvane::commands
