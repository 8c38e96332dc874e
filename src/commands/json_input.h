// JsonInput: one JSON value as the argument readers meet it. It is either a parsed node or the raw
// text of one member of the payload, usually with the outline that the one pass over the payload made
// of it (base/json_bytes.h: its members, depth, and the bytes of a byte array, decoded by that pass).
// Raw text stays text until a reader needs it: the byte readers take the bytes the pass decoded (or
// decode the text without building a JSON node per element); every other reader parses the (small)
// text into a node on first use.
// Not thread-safe (it caches the parsed node); each call reads its own inputs on one thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_outline.h"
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
    // As above, with the nesting depth of the text (see RawMember::depth) already known from the
    // pass that cut it out.
    JsonInput(std::string_view raw_text, std::size_t depth) : m_raw(raw_text), m_depth(depth) {}
    // Raw text whose byte markers name the bytes in `side` (fw::SideBytes), which must outlive it.
    JsonInput(std::string_view raw_text, std::optional<std::size_t> depth, const fw::SideBytes* side)
        : m_raw(raw_text), m_depth(depth), m_side(side) {}
    // The value that `outline` describes (its text, depth and members), which must outlive the input.
    // A byte reader may take the outline's bytes out (a second read decodes the text again).
    JsonInput(RawValue& outline, const fw::SideBytes* side)
        : m_raw(outline.text), m_depth(outline.depth), m_side(side), m_outline(&outline) {}

    // The value as a node; parses the raw text on first use.
    const Json& node() const;
    // The raw text when the input was built from text.
    std::optional<std::string_view> raw() const { return m_raw; }
    // The raw text's nesting depth when it was given with it; nullopt otherwise.
    std::optional<std::size_t> depth() const { return m_depth; }
    // The bytes that came beside the text, which its markers name; nullptr when none.
    const fw::SideBytes* side() const { return m_side; }
    // The outline of the raw text; nullptr when the input was not built from one.
    RawValue* outline() const { return m_outline; }

    bool is_null() const;
    // Whether the node has been built (raw text that has been parsed, or a node input).
    bool has_parsed() const { return m_node || m_parsed; }

private:
    const Json* m_node = nullptr;
    std::optional<std::string_view> m_raw;
    std::optional<std::size_t> m_depth;
    const fw::SideBytes* m_side = nullptr;
    RawValue* m_outline = nullptr;
    mutable std::optional<Json> m_parsed;
};

// One member of a JSON object, in document order.
struct JsonMember {
    std::string key;
    JsonInput value;
};

// The members of `input` when it is a JSON object, in document order; nullopt for any other value.
// From raw text the members stay raw text and carry their nesting depth; from an outline they are
// inputs over the outline's members, so the text is not scanned again.
std::optional<std::vector<JsonMember>> object_members(const JsonInput& input);

// A JSON array of integers 0 to 255, with the same refusals as decode_bytes(const Json&). From an
// outline that holds the bytes they are taken over; from raw text the well-formed case is decoded
// without a DOM; only a refused text is parsed to find the exact reason. A byte marker gives a view
// of the bytes that came beside the text, which the argument keeps readable (no copy).
Result<ByteArgument> decode_byte_argument(const JsonInput& input);
// As above, as a vector of its own (bytes beside the text copied once).
Result<Bytes> decode_bytes(const JsonInput& input);

}  // namespace korvane::commands
