// JsonInput: one JSON value as the argument readers meet it. It is either a parsed node or the raw
// text of one member of the payload (a view into the page's message), with the bytes that came beside
// that text. Raw text stays text until a reader needs it: the byte readers take a marker's bytes where
// they arrived, or decode an array's text without building a JSON node per element; every other
// reader parses the (small) text into a node on first use, markers made the arrays their bytes make.
// Nothing is made of a member that no reader asks for.
// Not thread-safe (it caches the parsed node); each call reads its own inputs on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "commands/value_decoders.h"
#include "framework/ipc.h"

namespace korvane::commands {

class JsonInput {
public:
    // Borrows `node`, which must outlive the input.
    explicit JsonInput(const Json& node) : m_node(&node) {}
    // Borrows `raw_text`: the text of one complete JSON value taken from a document that has already
    // been checked to be well formed.
    explicit JsonInput(std::string_view raw_text) : m_raw(raw_text) {}
    // As above, with the nesting depth of the text (how many arrays and objects it opens inside one
    // another) already known from the pass that cut it out.
    JsonInput(std::string_view raw_text, std::size_t depth) : m_raw(raw_text), m_depth(depth) {}
    // Raw text whose byte markers name the bytes in `side` (fw::SideBytes), which must outlive it.
    JsonInput(std::string_view raw_text, std::optional<std::size_t> depth, const fw::SideBytes* side)
        : m_raw(raw_text), m_depth(depth.value_or(kUnknownDepth)), m_side(side) {}

    // The value as a node; parses the raw text on first use.
    const Json& node() const;
    // The raw text when the input was built from text.
    std::optional<std::string_view> raw() const {
        if (m_node) return std::nullopt;
        return m_raw;
    }
    // The raw text's nesting depth when it was given with it; nullopt otherwise.
    std::optional<std::size_t> depth() const {
        if (m_node || m_depth == kUnknownDepth) return std::nullopt;
        return m_depth;
    }
    // The bytes that came beside the text, which its markers name; nullptr when none.
    const fw::SideBytes* side() const { return m_side; }
    // The value's size as JSON text, known before anything is made of it: the raw text's, each byte
    // marker counted as the array its bytes make; a node's compact text's. Past `limit`, some size
    // past it: the bytes are then counted no further than it takes to know (fw::page_json_size).
    std::size_t json_size(std::size_t limit = SIZE_MAX - 1) const;

    bool is_null() const;
    // Whether the node has been built (raw text that has been parsed, or a node input).
    bool has_parsed() const { return m_node || m_parsed; }

private:
    static constexpr std::size_t kUnknownDepth = static_cast<std::size_t>(-1);

    const Json* m_node = nullptr;
    std::string_view m_raw;
    std::size_t m_depth = kUnknownDepth;
    const fw::SideBytes* m_side = nullptr;
    mutable std::unique_ptr<const Json> m_parsed;
};

// One member of a JSON object, in document order.
struct JsonMember {
    std::string key;
    JsonInput value;
};

// The members of `input` when it is a JSON object, in document order; nullopt for any other value. A
// key given twice keeps its first position and its last value, as a parsed object does. From raw text
// one pass lists them, each member raw text again with its nesting depth (nothing is made of the
// values); a page's many members cost that pass and one small entry each.
std::optional<std::vector<JsonMember>> object_members(const JsonInput& input);

// The members of a payload object, found by key: a key given twice counts with its last value, as a
// parsed object gives it. Nothing is kept per member: a lookup walks the object's text for the key (a
// page may send millions of members, and a command reads a few of them), and the input of a member
// is made when it is first asked for, and stays.
// Not thread-safe; the inputs it gives stay valid while it lives.
class MemberIndex {
public:
    // Borrows `input`, with its text or node, for the index's life; an index without members when it
    // is no object.
    explicit MemberIndex(const JsonInput& input);
    MemberIndex(const MemberIndex&) = delete;
    MemberIndex& operator=(const MemberIndex&) = delete;

    // The member named `key`; nullptr when there is none.
    const JsonInput* find(std::string_view key) const;

private:
    std::unique_ptr<JsonInput> search_text(std::string_view key) const;

    const JsonInput* m_input;
    const Json* m_node = nullptr;  // a node's members are looked up in the node
    std::string_view m_text;       // an object's text; empty for a node or any other value
    // Every key asked for, with its member or nullptr when there is none.
    mutable std::vector<std::pair<std::string, std::unique_ptr<JsonInput>>> m_found;
};

// A JSON array of integers 0 to 255, with the same refusals as decode_bytes(const Json&). From raw
// text the well-formed case is decoded without a DOM; only a refused text is parsed to find the exact
// reason. A byte marker gives a view of the bytes that came beside the text, which the argument keeps
// readable (no copy).
Result<ByteArgument> decode_byte_argument(const JsonInput& input);
// As above, as a vector of its own (bytes beside the text copied once).
Result<Bytes> decode_bytes(const JsonInput& input);

}  // namespace korvane::commands
