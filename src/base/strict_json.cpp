#include "base/strict_json.h"

#include <memory>
#include <vector>

#include "base/input_limits.h"

namespace korvane {

namespace {

// Builds the value iteratively (so deeply nested members cannot exhaust the stack) and treats a
// member whose name repeats within one object as `keys` says. Arrays and objects nested deeper than
// kMaxJsonDepth make the text invalid or, with Deep::Discarded, are followed by the parser but not
// built: each becomes a discarded value, and what lies inside it is dropped as it is read.
class StrictDomBuilder {
public:
    StrictDomBuilder(RepeatedKeys keys, Deep deep) : m_keys(keys), m_deep(deep) {}

    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    Json take_root() { return std::move(m_root); }
    const std::string& error() const { return m_error; }

    bool null() { return m_elided != 0 || place(Json(nullptr)); }
    bool boolean(bool value) { return m_elided != 0 || place(Json(value)); }
    bool number_integer(number_integer_t value) { return m_elided != 0 || place(Json(value)); }
    bool number_unsigned(number_unsigned_t value) { return m_elided != 0 || place(Json(value)); }
    bool number_float(number_float_t value, const string_t&) { return m_elided != 0 || place(Json(value)); }
    bool string(string_t& value) { return m_elided != 0 || place(Json(std::move(value))); }
    bool binary(binary_t&) {
        m_error = "binary values are not JSON";
        return false;
    }

    bool start_object(std::size_t) {
        if (too_deep()) return false;
        if (enter_elided()) return true;
        Json* slot = place_container(Json::object());
        m_frames.push_back(Frame{slot, nullptr, nullptr});
        return true;
    }

    bool key(string_t& name) {
        if (m_elided != 0) return true;
        Frame& frame = m_frames.back();
        auto& members = *frame.container;
        auto existing = members.find(name);
        if (existing != members.end() && m_keys != RepeatedKeys::Marked) {
            if (m_keys == RepeatedKeys::RefusedAtTop && m_frames.size() == 1) {
                m_error = "duplicate field `" + name + "`";
                return false;
            }
            frame.member = &*existing;
        } else if (existing != members.end()) {
            // Remember the repetition on the first member and read the repeated value into scratch
            // space that nobody looks at.
            *existing = Json(Json::value_t::discarded);
            frame.scratch = std::make_unique<Json>();
            frame.member = frame.scratch.get();
        } else {
            frame.member = &members[name];
        }
        return true;
    }

    bool end_object() { return end_container(); }

    bool start_array(std::size_t) {
        if (too_deep()) return false;
        if (enter_elided()) return true;
        Json* slot = place_container(Json::array());
        m_frames.push_back(Frame{slot, nullptr, nullptr});
        return true;
    }

    bool end_array() { return end_container(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        m_error = error.what();
        return false;
    }

private:
    struct Frame {
        Json* container;
        Json* member;                   // the slot the next value of an object goes into
        std::unique_ptr<Json> scratch;  // the slot of a repeated member's value
    };

    // Whether the container that starts now lies beyond the depth allowed when such a text is
    // refused.
    bool too_deep() {
        if (m_deep != Deep::Refused || m_frames.size() < kMaxJsonDepth) return false;
        m_error = "nested too deep";
        return true;
    }

    // Whether the container that starts now lies beyond the depth that is built (or inside one
    // that does). The first one beyond stands in its parent as a discarded value.
    bool enter_elided() {
        if (m_elided == 0 && m_frames.size() < kMaxJsonDepth) return false;
        if (m_elided++ == 0) place(Json(Json::value_t::discarded));
        return true;
    }

    bool end_container() {
        if (m_elided != 0) {
            --m_elided;
        } else {
            m_frames.pop_back();
        }
        return true;
    }

    Json* slot_for_value() {
        if (m_frames.empty()) return &m_root;
        Frame& frame = m_frames.back();
        if (frame.container->is_array()) {
            frame.container->push_back(nullptr);
            return &frame.container->back();
        }
        return frame.member;
    }

    bool place(Json value) {
        *slot_for_value() = std::move(value);
        return true;
    }

    Json* place_container(Json empty) {
        Json* slot = slot_for_value();
        *slot = std::move(empty);
        return slot;
    }

    RepeatedKeys m_keys;
    Deep m_deep;
    Json m_root;
    std::vector<Frame> m_frames;
    // How many containers beyond the built depth are open.
    std::size_t m_elided = 0;
    std::string m_error;
};

}  // namespace

Result<Json> parse_strict_json(std::string_view text, RepeatedKeys keys, Deep deep) {
    // The JSON library skips a UTF-8 byte-order mark on its own; a file that starts with one is not
    // JSON as the program writes it.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
        return Err("byte-order mark before the JSON value");
    }
    // The JSON library stops at a NUL byte as if the text ended there; JSON text never holds one
    // (not even inside a string), so whatever follows it would otherwise go unread.
    if (text.find('\0') != std::string_view::npos) return Err("NUL byte in the JSON text");
    // Refused before anything is built.
    if (deep == Deep::Refused && !json_depth_within(text)) return Err("nested too deep");
    StrictDomBuilder builder(keys, deep);
    bool parsed = false;
    try {
        parsed = Json::sax_parse(text, &builder, Json::input_format_t::json, /*strict=*/true,
                                 /*ignore_comments=*/false);
    } catch (const std::exception& error) {
        return Err(error.what());
    }
    if (!parsed) return Err(builder.error().empty() ? std::string("invalid JSON") : builder.error());
    return builder.take_root();
}

Result<const Json*> find_unique_member(const Json& object, std::string_view key) {
    auto found = object.find(std::string(key));
    if (found == object.end()) return static_cast<const Json*>(nullptr);
    if (found->is_discarded()) return Err("duplicate field `" + std::string(key) + "`");
    return &*found;
}

std::string describe_json_kind(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return "a boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return "a number";
        case Json::value_t::string:
            return "a string";
        case Json::value_t::array:
            return "an array";
        case Json::value_t::object:
            return "an object";
        default:
            return "an unreadable value";
    }
}

}  // namespace korvane
