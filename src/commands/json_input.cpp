#include "commands/json_input.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/json_bytes.h"
#include "base/json_scanner.h"
#include "base/json_text.h"
#include "framework/ipc.h"

namespace korvane::commands {

const Json& JsonInput::node() const {
    if (m_node) return *m_node;
    if (!m_parsed) {
        // The text was cut from a document that was already checked, and the argument readers refuse
        // a value nested too deeply before they look at it, so a parse failure cannot happen; should
        // it, the value reads as null and is refused like any other wrong type.
        auto parsed = fw::parse_page_json(m_raw, m_side);
        m_parsed = std::make_unique<const Json>(parsed ? std::move(*parsed) : Json());
    }
    return *m_parsed;
}

std::size_t JsonInput::json_size() const {
    if (m_node) return to_compact_text(*m_node).size();
    return fw::page_json_size(m_raw, m_side);
}

bool JsonInput::is_null() const {
    if (m_node) return m_node->is_null();
    if (m_parsed) return m_parsed->is_null();
    return m_raw == "null";
}

namespace {

// Where each key of an object first stood, so that a key given again takes the first place: a search
// among the first few members, and once there are more a table of their places (open addressing, a
// 32-bit place per slot), since a page may send millions of members.
class FirstPlaces {
public:
    explicit FirstPlaces(const std::vector<JsonMember>& members) : m_members(members) {}

    // The place of the member with `key` among those listed so far, or none; in that case the member
    // about to be listed at the end is remembered under `key`.
    std::optional<std::size_t> find_or_add(std::string_view key) {
        const std::size_t count = m_members.size();
        if (m_slots.empty()) {
            for (std::size_t i = 0; i < count; ++i) {
                if (m_members[i].key == key) return i;
            }
            if (count + 1 < kSearched) return std::nullopt;
            resize(kSearched * 4);
            for (std::size_t i = 0; i < count; ++i)
                insert(m_members[i].key, i);
            insert(key, count);
            return std::nullopt;
        }
        std::size_t slot = std::hash<std::string_view>{}(key) & (m_slots.size() - 1);
        for (; m_slots[slot] != 0; slot = (slot + 1) & (m_slots.size() - 1)) {
            const std::size_t place = m_slots[slot] - 1;
            if (m_members[place].key == key) return place;
        }
        m_slots[slot] = static_cast<std::uint32_t>(count + 1);
        if (2 * (count + 1) > m_slots.size()) {
            resize(m_slots.size() * 2);
            for (std::size_t i = 0; i < count; ++i)
                insert(m_members[i].key, i);
            insert(key, count);
        }
        return std::nullopt;
    }

private:
    static constexpr std::size_t kSearched = 16;

    void resize(std::size_t slots) { m_slots.assign(slots, 0); }
    void insert(std::string_view key, std::size_t place) {
        std::size_t slot = std::hash<std::string_view>{}(key) & (m_slots.size() - 1);
        while (m_slots[slot] != 0)
            slot = (slot + 1) & (m_slots.size() - 1);
        m_slots[slot] = static_cast<std::uint32_t>(place + 1);
    }

    const std::vector<JsonMember>& m_members;
    std::vector<std::uint32_t> m_slots;  // a member's place + 1; 0 for an empty slot
};

// The members of the object whose raw text is `text` (checked already); nullopt when the text is no
// object or, against expectation, not valid.
std::optional<std::vector<JsonMember>> raw_members(std::string_view text, const fw::SideBytes* side) {
    JsonScanner scanner(text);
    scanner.skip_ws();
    if (scanner.peek() != '{') return std::nullopt;
    std::vector<JsonMember> members;
    FirstPlaces first(members);
    const bool listed = scanner.scan_object([&](std::string key) {
        scanner.skip_ws();
        const char* start = scanner.m_p;
        std::size_t depth = 0;
        if (!scanner.skip_value(&depth)) return false;
        JsonInput value(std::string_view(start, static_cast<std::size_t>(scanner.m_p - start)), depth, side);
        if (auto same = first.find_or_add(key)) {
            members[*same].value = std::move(value);
        } else {
            members.push_back(JsonMember{std::move(key), std::move(value)});
        }
        return true;
    });
    if (!listed) return std::nullopt;
    scanner.skip_ws();
    if (!scanner.at_end()) return std::nullopt;
    return members;
}

}  // namespace

std::optional<std::vector<JsonMember>> object_members(const JsonInput& input) {
    if (auto raw = input.raw(); raw && !input.has_parsed()) {
        if (auto members = raw_members(*raw, input.side())) return members;
        if (raw->empty() || raw->front() != '{') return std::nullopt;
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

MemberIndex::MemberIndex(const JsonInput& input) : m_input(&input) {
    const std::optional<std::string_view> raw = input.raw();
    if (!raw || input.has_parsed()) {
        if (input.node().is_object()) m_node = &input.node();
        return;
    }
    m_text = *raw;
    JsonScanner scanner(m_text);
    scanner.skip_ws();
    if (scanner.peek() != '{') return;
    const auto at = [&](const char* p) { return static_cast<std::uint32_t>(p - scanner.m_begin); };
    // The text was checked already: the walk stops at the closing brace (or, against expectation, at
    // the first fault).
    std::string key;
    ++scanner.m_p;
    scanner.skip_ws();
    for (;;) {
        const char* key_start = scanner.m_p;
        if (scanner.peek() != '"') break;
        key.clear();
        if (!scanner.scan_string(&key)) break;
        const char* key_end = scanner.m_p;
        scanner.skip_ws();
        if (scanner.peek() != ':') break;
        ++scanner.m_p;
        scanner.skip_ws();
        const char* value_start = scanner.m_p;
        std::size_t depth = 0;
        if (!scanner.skip_value(&depth)) break;
        Entry entry{};
        // Without escapes the key is its text between the quotes.
        entry.escaped = static_cast<std::size_t>(key_end - key_start) != key.size() + 2;
        if (entry.escaped) {
            entry.key_at = static_cast<std::uint32_t>(m_keys.size());
            m_keys.push_back(key);
        } else {
            entry.key_at = at(key_start + 1);
        }
        entry.key_size = static_cast<std::uint32_t>(key.size());
        entry.value_at = at(value_start);
        entry.value_size = static_cast<std::uint32_t>(scanner.m_p - value_start);
        entry.depth = static_cast<std::uint32_t>(std::min<std::size_t>(depth, UINT32_MAX));
        m_entries.push_back(entry);
        scanner.skip_ws();
        if (scanner.peek() == ',') {
            ++scanner.m_p;
            scanner.skip_ws();
            continue;
        }
        break;
    }
}

std::string_view MemberIndex::key_of(const Entry& entry) const {
    if (entry.escaped) return m_keys[entry.key_at];
    return m_text.substr(entry.key_at, entry.key_size);
}

const JsonInput* MemberIndex::find(std::string_view key) const {
    for (const auto& [found_key, input] : m_found) {
        if (found_key == key) return input.get();
    }
    std::unique_ptr<JsonInput> input;
    if (m_node != nullptr) {
        auto member = m_node->find(std::string(key));
        if (member == m_node->end()) return nullptr;
        input = std::make_unique<JsonInput>(*member);
    } else {
        // The last member of the key counts.
        auto entry = std::find_if(m_entries.rbegin(), m_entries.rend(), [&](const Entry& e) {
            return e.key_size == key.size() && key_of(e) == key;
        });
        if (entry == m_entries.rend()) return nullptr;
        input = std::make_unique<JsonInput>(m_text.substr(entry->value_at, entry->value_size),
                                            std::size_t{entry->depth}, m_input->side());
    }
    m_found.emplace_back(std::string(key), std::move(input));
    return m_found.back().second.get();
}

Result<ByteArgument> decode_byte_argument(const JsonInput& input) {
    if (auto raw = input.raw(); raw && !input.has_parsed()) {
        if (const auto* beside = fw::side_bytes_of(*raw, input.side())) {
            // The bytes stay where they arrived, sealed against any change: the body reads them there.
            if (input.side()->owner) return ByteArgument(*beside, input.side()->owner);
            return ByteArgument(Bytes(beside->begin(), beside->end()));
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
