// A JSON document that can be read and written back without changing what it says: members keep
// their order (a member name that occurs twice is kept twice), and numbers keep the exact text they
// were written with. The AI tools' settings files belong to the user and to other programs; a number
// such as 12345678901234567890 or 1.10 must come back as it was written, which a reader that turns
// numbers into doubles or 64-bit integers cannot promise.
//
// Strings hold their decoded UTF-8 text; the writer escapes them the way the program's one JSON
// string writer does, so a file already in the writer's form comes back byte for byte.
//
// Reading is strict JSON (RFC 8259): no comments, no trailing commas, no byte-order mark, valid UTF-8,
// no lone surrogate escapes, one value with only space, tab, line feed and carriage return around it.
// The nesting depth is checked by one linear pre-scan before anything is built, so the parser and the
// writer recurse at most kMaxJsonDepth levels. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace korvane::integrations {

class LexemeJson {
public:
    enum class Kind { Null, Boolean, Number, String, Array, Object };
    using Member = std::pair<std::string, LexemeJson>;

    LexemeJson() = default;
    static LexemeJson null() { return LexemeJson(); }
    static LexemeJson boolean(bool value);
    // `lexeme` must be a JSON number as written in a document ("10", "-0.5e3").
    static LexemeJson number(std::string lexeme);
    static LexemeJson string(std::string text);
    static LexemeJson array(std::vector<LexemeJson> items = {});
    static LexemeJson object(std::vector<Member> members = {});

    Kind kind() const { return m_kind; }
    bool is_object() const { return m_kind == Kind::Object; }
    bool is_array() const { return m_kind == Kind::Array; }
    bool is_string() const { return m_kind == Kind::String; }
    bool as_boolean() const { return m_boolean; }
    // The number's lexeme or the string's text.
    const std::string& text() const { return m_text; }

    std::vector<LexemeJson>& items() { return m_items; }
    const std::vector<LexemeJson>& items() const { return m_items; }
    std::vector<Member>& members() { return m_members; }
    const std::vector<Member>& members() const { return m_members; }

    // The value of the member `key`; when the name occurs more than once, the last one, which is the
    // one the tools' own readers take. Null when absent or when this is not an object.
    LexemeJson* find(std::string_view key);
    const LexemeJson* find(std::string_view key) const;
    // Appends a member at the end; answers the new value.
    LexemeJson& append_member(std::string key, LexemeJson value);
    // Removes the member that find(key) answers; the others keep their order.
    void erase_member(std::string_view key);

    friend bool operator==(const LexemeJson&, const LexemeJson&) = default;

private:
    Kind m_kind = Kind::Null;
    bool m_boolean = false;
    std::string m_text;
    std::vector<LexemeJson> m_items;
    std::vector<Member> m_members;
};

// The document, or the reason it is not one ("expected `:` at line 3 column 9").
Result<LexemeJson> parse_lexeme_json(std::string_view text);

// The value indented by two spaces per level, one member or element per line, ": " after each name,
// "{}" and "[]" for empty containers, numbers as their lexemes; no line feed at the end.
std::string render_pretty_json(const LexemeJson& value);

}  // namespace korvane::integrations
