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

namespace korvane {

namespace {

// Builds the node of one JSON text from nlohmann's event parser. Objects are filled straight into
// their member vector; a hash of the keys seen, made once an object grows past a few members,
// replaces the search that the insertion-ordered object does for every new member.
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

}  // namespace

std::optional<Json> parse_outside_json(std::string_view text) {
    LinearBuilder builder;
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) return std::nullopt;
    return builder.take();
}

std::optional<Json> parse_outside_json(std::string_view text, std::span<const std::size_t> replaced,
                                       const std::function<Json(std::size_t)>& replacement) {
    LinearBuilder builder(replaced, &replacement);
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) return std::nullopt;
    return builder.take();
}

}  // namespace korvane
