#include "commands/json_input.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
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

std::size_t JsonInput::json_size(std::size_t limit) const {
    if (m_node) return to_compact_text(*m_node).size();
    return fw::page_json_size(m_raw, m_side, limit);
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

namespace {

// The walk of an object's text that looks a key up. The text was checked already, so a value is
// skipped by its brackets and quotes alone; every step stays within the text all the same, and a
// text that is, against expectation, not valid ends the walk where it stops making sense.

// The place after the closing quote of the string whose opening quote is at `p`; `end` without one.
const char* skip_string(const char* p, const char* end) {
    const char* from = p + 1;
    for (;;) {
        const auto* quote =
            static_cast<const char*>(std::memchr(from, '"', static_cast<std::size_t>(end - from)));
        if (quote == nullptr) return end;
        // A quote after an odd run of backslashes is escaped; a run cannot reach back past `from`,
        // which follows a quote.
        const char* run = quote;
        while (run != from && run[-1] == '\\')
            --run;
        if ((quote - run) % 2 == 0) return quote + 1;
        from = quote + 1;
    }
}

const char* skip_spaces(const char* p, const char* end) {
    while (p != end && is_json_space(*p))
        ++p;
    return p;
}

// The place of the first quote or bracket from `p` on, sixteen characters at a time: inside an array
// or object nothing else counts, and a page's bytes as numbers can be tens of megabytes of it.
const char* next_mark(const char* p, const char* end) {
    for (; end - p >= 16; p += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // '[' and ']' are '{' and '}' with one bit (0x20) cleared, and no other character is.
        const __m128i folded = _mm_or_si128(block, _mm_set1_epi8(0x20));
        const __m128i marks = _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('"')),
                                           _mm_or_si128(_mm_cmpeq_epi8(folded, _mm_set1_epi8('{')),
                                                        _mm_cmpeq_epi8(folded, _mm_set1_epi8('}'))));
        if (const int found = _mm_movemask_epi8(marks))
            return p + __builtin_ctz(static_cast<unsigned>(found));
    }
    while (p != end && *p != '"' && *p != '[' && *p != ']' && *p != '{' && *p != '}')
        ++p;
    return p;
}

// The end of the value that starts at `p`; `depth`, when given, is set to how many arrays and objects
// the value opens inside one another (0 for a scalar).
const char* skip_checked_value(const char* p, const char* end, std::size_t* depth = nullptr) {
    std::size_t open = 0;
    std::size_t deepest = 0;
    const auto ended = [&](const char* at) {
        if (depth != nullptr) *depth = deepest;
        return at;
    };
    while (p != end) {
        switch (*p) {
            case '"':
                p = skip_string(p, end);
                if (open == 0) return ended(p);
                continue;
            case '{':
            case '[':
                deepest = std::max(deepest, ++open);
                break;
            case '}':
            case ']':
                if (open == 0) return ended(p);
                if (--open == 0) return ended(p + 1);
                break;
            case ',':
                if (open == 0) return ended(p);
                break;
            default:
                if (open == 0 && is_json_space(*p)) return ended(p);
                break;
        }
        ++p;
        if (open != 0) p = next_mark(p, end);
    }
    return ended(end);
}

// Whether the key whose text (quotes included) is `text` reads as `key` once unescaped; `scratch`
// holds the unescaped key.
bool key_is(std::string_view text, std::string_view key, std::string& scratch) {
    const std::string_view inner = text.substr(1, text.size() - 2);
    // Unescaping never lengthens a key.
    if (inner.size() < key.size()) return false;
    if (inner.find('\\') == std::string_view::npos) return inner == key;
    scratch.clear();
    JsonScanner scanner(text);
    return scanner.scan_string(&scratch) && scratch == key;
}

}  // namespace

MemberIndex::MemberIndex(const JsonInput& input) : m_input(&input) {
    const std::optional<std::string_view> raw = input.raw();
    if (!raw || input.has_parsed()) {
        if (input.node().is_object()) m_node = &input.node();
        return;
    }
    const char* open = skip_spaces(raw->data(), raw->data() + raw->size());
    if (open != raw->data() + raw->size() && *open == '{') m_text = *raw;
}

std::unique_ptr<JsonInput> MemberIndex::search_text(std::string_view key) const {
    std::string scratch;
    const char* const end = m_text.data() + m_text.size();
    const char* p = skip_spaces(m_text.data(), end) + 1;
    std::optional<std::string_view> found;
    std::size_t depth = 0;
    for (;;) {
        p = skip_spaces(p, end);
        if (p == end || *p != '"') break;
        const char* key_end = skip_string(p, end);
        const std::string_view key_text(p, static_cast<std::size_t>(key_end - p));
        p = skip_spaces(key_end, end);
        if (p == end || *p != ':') break;
        const char* value = skip_spaces(p + 1, end);
        if (key_is(key_text, key, scratch)) {
            // The last member of the key counts; its value is skipped as any other, with its depth
            // counted: the document was checked whole, and a page's event can be a megabyte's string.
            p = skip_checked_value(value, end, &depth);
            found = std::string_view(value, static_cast<std::size_t>(p - value));
        } else {
            p = skip_checked_value(value, end);
        }
        p = skip_spaces(p, end);
        if (p == end || *p != ',') break;
        ++p;
    }
    if (!found) return nullptr;
    return std::make_unique<JsonInput>(*found, depth, m_input->side());
}

const JsonInput* MemberIndex::find(std::string_view key) const {
    for (const auto& [found_key, input] : m_found) {
        if (found_key == key) return input.get();
    }
    std::unique_ptr<JsonInput> input;
    if (m_node != nullptr) {
        auto member = m_node->find(std::string(key));
        if (member != m_node->end()) input = std::make_unique<JsonInput>(*member);
    } else if (!m_text.empty()) {
        input = search_text(key);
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
