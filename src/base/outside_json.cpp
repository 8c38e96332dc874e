#include "base/outside_json.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/input_limits.h"
#include "base/json_scanner.h"

namespace korvane {

namespace {

// Builds the node of one JSON text from its events (the JSON library's event interface). Objects are
// filled straight into their member vector; a hash of the keys seen, made once an object grows past a
// few members, replaces the search that the insertion-ordered object does for every new member.
class LinearBuilder {
public:
    using Members = Json::object_t::Container;

    LinearBuilder() = default;
    LinearBuilder(std::span<const std::size_t> replaced, const std::function<Json(std::size_t)>* replacement)
        : m_replaced(replaced), m_replacement(replacement) {}

    bool null() { return m_skipped > 0 || place(Json()) != nullptr; }
    bool boolean(bool value) { return m_skipped > 0 || place(Json(value)) != nullptr; }
    bool number_integer(Json::number_integer_t value) {
        return m_skipped > 0 || place(Json(value)) != nullptr;
    }
    bool number_unsigned(Json::number_unsigned_t value) {
        return m_skipped > 0 || place(Json(value)) != nullptr;
    }
    bool number_float(Json::number_float_t value, const Json::string_t&) {
        return m_skipped > 0 || place(Json(value)) != nullptr;
    }
    bool string(Json::string_t& value) { return m_skipped > 0 || place(Json(std::move(value))) != nullptr; }
    bool binary(Json::binary_t&) { return false; }
    bool start_object(std::size_t) {
        const std::size_t ordinal = m_objects++;
        if (m_skipped > 0) {
            ++m_skipped;
            return true;
        }
        if (m_next < m_replaced.size() && m_replaced[m_next] == ordinal) {
            // In the place of the object, at the depth the object would have had.
            if (m_open.size() >= kMaxJsonDepth) return false;
            m_skipped = 1;
            return place((*m_replacement)(m_next++)) != nullptr;
        }
        return open(Json::object());
    }
    bool start_array(std::size_t) {
        if (m_skipped > 0) {
            ++m_skipped;
            return true;
        }
        return open(Json::array());
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(Json::string_t& key) {
        if (m_skipped > 0) return true;
        Open& top = m_open.back();
        Members& members = top.node->get_ref<Json::object_t&>();
        if (auto same = find(top, members, key)) {
            // A key given twice keeps its first position and takes its last value.
            m_slot = &members[*same].second;
            return true;
        }
        if (!top.keys.empty() || members.size() >= kLinearSearchLimit) {
            if (top.keys.empty()) {
                for (std::size_t i = 0; i < members.size(); ++i)
                    top.keys.emplace(members[i].first, i);
            }
            top.keys.emplace(key, members.size());
        }
        members.emplace_back(std::move(key), Json());
        m_slot = &members.back().second;
        return true;
    }

    template <typename Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        return false;
    }

    Json take() { return std::move(m_root); }

private:
    static constexpr std::size_t kLinearSearchLimit = 16;

    struct Open {
        Json* node;
        std::unordered_map<std::string, std::size_t> keys;  // only for objects past the limit
    };

    static std::optional<std::size_t> find(const Open& top, const Members& members, const std::string& key) {
        if (!top.keys.empty()) {
            auto found = top.keys.find(key);
            if (found == top.keys.end()) return std::nullopt;
            return found->second;
        }
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (members[i].first == key) return i;
        }
        return std::nullopt;
    }

    // Where the next value goes: the root, the end of the open array, or the member just keyed. A
    // container's address stays valid while it is open, since its parent takes no new element
    // before it closes.
    Json* place(Json value) {
        if (m_open.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        Json* parent = m_open.back().node;
        if (parent->is_array()) {
            auto& elements = parent->get_ref<Json::array_t&>();
            elements.push_back(std::move(value));
            return &elements.back();
        }
        *m_slot = std::move(value);
        return m_slot;
    }

    bool open(Json container) {
        if (m_open.size() >= kMaxJsonDepth) return false;
        Json* node = place(std::move(container));
        m_open.push_back(Open{node, {}});
        return true;
    }

    bool close() {
        if (m_skipped > 0) {
            --m_skipped;
            return true;
        }
        m_open.pop_back();
        return true;
    }

    Json m_root;
    std::vector<Open> m_open;
    Json* m_slot = nullptr;
    // The objects that stand for other values, and how far the text has come.
    std::span<const std::size_t> m_replaced;
    const std::function<Json(std::size_t)>* m_replacement = nullptr;
    std::size_t m_objects = 0;
    std::size_t m_next = 0;
    // The containers open inside a replaced object (the object itself included).
    std::size_t m_skipped = 0;
};

// A number's event, classified as the JSON library classifies it: the scanner's integer kinds, and
// "-0", which the scanner takes for a double, as the integer 0.
bool number_event(JsonScanner& scanner, LinearBuilder& builder) {
    const char* start = scanner.m_p;
    Number number;
    if (!scanner.scan_number(&number)) return false;
    switch (number.kind) {
        case NumberKind::Unsigned:
            return builder.number_unsigned(number.magnitude);
        case NumberKind::Negative:
            return builder.number_integer(static_cast<Json::number_integer_t>(0 - number.magnitude));
        case NumberKind::Float:
            break;
    }
    if (std::string_view(start, static_cast<std::size_t>(scanner.m_p - start)) == "-0")
        return builder.number_integer(0);
    Json::string_t unused;
    return builder.number_float(number.real, unused);
}

// A member's key and its colon.
bool key_event(JsonScanner& scanner, LinearBuilder& builder) {
    Json::string_t key;
    if (scanner.peek() != '"' || !scanner.scan_string(&key)) return false;
    scanner.skip_ws();
    if (scanner.peek() != ':') return false;
    ++scanner.m_p;
    return builder.key(key);
}

// Reads one JSON text into `builder` with the scanner (json_scanner.h): its strings copied a run at a
// time, its nesting kept in a stack of its own. A byte-order mark before the value is passed over, as
// the JSON library passes it.
bool build(std::string_view text, LinearBuilder& builder) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    JsonScanner scanner(text);
    std::vector<char> open;  // '{' or '[' per level
    for (;;) {
        // A value.
        scanner.skip_ws();
        bool ended = true;
        switch (scanner.peek()) {
            case '{':
            case '[': {
                const char opening = *scanner.m_p++;
                const bool object = opening == '{';
                if (!(object ? builder.start_object(static_cast<std::size_t>(-1))
                             : builder.start_array(static_cast<std::size_t>(-1))))
                    return false;
                open.push_back(opening);
                scanner.skip_ws();
                // An empty one is closed below, as any value that ended.
                if (scanner.peek() == (object ? '}' : ']')) break;
                if (object && !key_event(scanner, builder)) return false;
                ended = false;
                break;
            }
            case '"': {
                Json::string_t value;
                if (!scanner.scan_string(&value) || !builder.string(value)) return false;
                break;
            }
            case 't':
                if (!scanner.scan_literal("true") || !builder.boolean(true)) return false;
                break;
            case 'f':
                if (!scanner.scan_literal("false") || !builder.boolean(false)) return false;
                break;
            case 'n':
                if (!scanner.scan_literal("null") || !builder.null()) return false;
                break;
            default:
                if (!number_event(scanner, builder)) return false;
        }
        if (!ended) continue;
        // A value ended: close containers until one wants another element.
        for (;;) {
            scanner.skip_ws();
            if (open.empty()) return scanner.at_end();
            const char c = scanner.peek();
            if (c == ',') {
                ++scanner.m_p;
                if (open.back() == '{') {
                    scanner.skip_ws();
                    if (!key_event(scanner, builder)) return false;
                }
                break;
            }
            if (c != (open.back() == '{' ? '}' : ']')) return false;
            ++scanner.m_p;
            if (!(open.back() == '{' ? builder.end_object() : builder.end_array())) return false;
            open.pop_back();
        }
    }
}

}  // namespace

std::optional<Json> parse_outside_json(std::string_view text) {
    LinearBuilder builder;
    if (!build(text, builder)) return std::nullopt;
    return builder.take();
}

std::optional<Json> parse_outside_json(std::string_view text, std::span<const std::size_t> replaced,
                                       const std::function<Json(std::size_t)>& replacement) {
    LinearBuilder builder(replaced, &replacement);
    if (!build(text, builder)) return std::nullopt;
    return builder.take();
}

}  // namespace korvane
