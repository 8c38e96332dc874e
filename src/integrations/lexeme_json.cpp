/*
 * Parses JSON text into a tree of values and writes such a tree back as indented text. The parser
 * keeps one byte position shared by its methods: each parse method starts on the first byte of its
 * construct and, on success, leaves the position just past it, while the first refusal travels up
 * through TRY and ends the parse. Nesting depth is checked on the raw text before a parser is
 * made, because parsing and rendering both recurse once per level. Number text is cut from the
 * source and written out again unconverted, while strings are decoded on reading and escaped on
 * writing.
 */
#include "integrations/lexeme_json.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "base/input_limits.h"
#include "base/json_scanner.h"
#include "base/json_text.h"

namespace korvane::integrations {

LexemeJson LexemeJson::boolean(bool value) {
    LexemeJson json;
    json.m_kind = Kind::Boolean;
    json.m_boolean = value;
    return json;
}

// The lexeme is not checked here and render copies it out verbatim, so a text that is no JSON
// number would make the written document invalid.
LexemeJson LexemeJson::number(std::string lexeme) {
    LexemeJson json;
    json.m_kind = Kind::Number;
    json.m_text = std::move(lexeme);
    return json;
}

LexemeJson LexemeJson::string(std::string text) {
    LexemeJson json;
    json.m_kind = Kind::String;
    json.m_text = std::move(text);
    return json;
}

LexemeJson LexemeJson::array(std::vector<LexemeJson> items) {
    LexemeJson json;
    json.m_kind = Kind::Array;
    json.m_items = std::move(items);
    return json;
}

LexemeJson LexemeJson::object(std::vector<Member> members) {
    LexemeJson json;
    json.m_kind = Kind::Object;
    json.m_members = std::move(members);
    return json;
}

// Runs the const search and casts the const away, which is sound because this object is itself not
// const. The pointer leads into the member vector, so adding or erasing members can leave it
// dangling.
LexemeJson* LexemeJson::find(std::string_view key) {
    return const_cast<LexemeJson*>(std::as_const(*this).find(key));
}

const LexemeJson* LexemeJson::find(std::string_view key) const {
    if (m_kind != Kind::Object) return nullptr;
    // Searching from the back makes the last of several equal names win: in {"a":1,"a":2} the key
    // "a" finds 2.
    for (auto member = m_members.rbegin(); member != m_members.rend(); ++member)
        if (member->first == key) return &member->second;
    return nullptr;
}

// No lookup is made first, so a name already present stays and the new member hides it from find.
// The kind is neither checked nor changed: on a value that is not an object, find and render would
// ignore the member. The returned reference holds only until the member vector changes again.
LexemeJson& LexemeJson::append_member(std::string key, LexemeJson value) {
    m_members.emplace_back(std::move(key), std::move(value));
    return m_members.back().second;
}

// Searches from the back as find does. Only one member goes, so an earlier one of the same name
// becomes visible: erasing "a" from {"a":1,"a":2} leaves find("a") answering 1.
void LexemeJson::erase_member(std::string_view key) {
    for (auto member = m_members.rbegin(); member != m_members.rend(); ++member) {
        if (member->first == key) {
            // A reverse iterator's base() is one place past its element, hence the step: for a
            // match at index 1, member.base() is index 2 and std::next(member).base() is index 1.
            m_members.erase(std::next(member).base());
            return;
        }
    }
}

namespace {

// Tokens come from the shared scanner (base/json_scanner.h). The structure is read here rather than
// by the scanner's value cursor, which keeps no values: this parser builds the document, keeps each
// number as its lexeme whatever its magnitude (the cursor refuses one too large for a double), and
// words each refusal with its line and column.
class Parser {
public:
    explicit Parser(std::string_view text) : m_text(text) {}

    Result<LexemeJson> document() {
        skip_blanks();
        LexemeJson value = TRY(parse_value());
        skip_blanks();
        // One value must use up the whole text: "1 2" is refused at column 3.
        if (m_pos != m_text.size()) return fail("trailing characters");
        return value;
    }

private:
    bool at_end() const { return m_pos >= m_text.size(); }
    // Does no bounds check, so callers must have ruled out at_end() first.
    char peek() const { return m_text[m_pos]; }

    void skip_blanks() {
        while (!at_end() && is_json_space(peek()))
            ++m_pos;
    }

    // The reason with the line and column (both from 1, the column in bytes) of the current byte.
    Unexpected<std::string> fail(std::string_view reason) const {
        const std::size_t upto = std::min(m_pos, m_text.size());
        std::size_t line = 1;
        std::size_t line_start = 0;
        for (std::size_t i = 0; i < upto; ++i) {
            if (m_text[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
        return Err(std::string(reason) + " at line " + std::to_string(line) + " column " +
                   std::to_string(upto - line_start + 1));
    }

    Result<LexemeJson> parse_value() {
        if (at_end()) return fail("EOF while parsing a value");
        switch (peek()) {
            case '{':
                return parse_object();
            case '[':
                return parse_array();
            case '"':
                return LexemeJson::string(TRY(parse_string()));
            case 't':
                TRY(expect_word("true"));
                return LexemeJson::boolean(true);
            case 'f':
                TRY(expect_word("false"));
                return LexemeJson::boolean(false);
            case 'n':
                TRY(expect_word("null"));
                return LexemeJson::null();
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return parse_number();
                return fail("expected value");
        }
    }

    Result<void> expect_word(std::string_view word) {
        // substr shortens itself at the end of the text, so "tru" simply compares unequal. The
        // position has not moved by then, and the refusal points at the word's first letter. What
        // follows the word is left to the caller: "truex" is refused there, at the x.
        if (m_text.substr(m_pos, word.size()) != word) return fail("expected value");
        m_pos += word.size();
        return {};
    }

    Result<LexemeJson> parse_number() {
        const std::size_t start = m_pos;
        const JsonNumberToken number = scan_json_number(m_text, start);
        // Moved before the checks, so a refusal points at where the scanner stopped, not at the
        // number's start.
        m_pos = number.end;
        // A minus sign that ends the text is cut off; anything else that is no number is malformed.
        if (!number.valid)
            return fail(at_end() && m_pos == start + 1 ? "EOF while parsing a number" : "invalid number");
        // The scanner leaves a digit after a leading zero to its reader.
        if (number.integer && number.digits == "0" && !at_end() && peek() >= '0' && peek() <= '9')
            return fail("invalid number");
        return LexemeJson::number(std::string(m_text.substr(start, m_pos - start)));
    }

    Result<std::string> parse_string() {
        std::string out;
        const JsonStringToken string = scan_json_string(m_text, m_pos, &out, LoneSurrogates::Refused);
        m_pos = string.end;
        switch (string.fault) {
            case JsonStringFault::None:
                return out;
            case JsonStringFault::Unterminated:
                return fail("EOF while parsing a string");
            case JsonStringFault::ControlCharacter:
                return fail("control character (\\u0000-\\u001F) found while parsing a string");
            case JsonStringFault::InvalidUtf8:
                return fail("invalid UTF-8");
            case JsonStringFault::InvalidEscape:
                return fail("invalid escape");
            case JsonStringFault::LoneTrailingSurrogate:
                return fail("lone trailing surrogate in hex escape");
            case JsonStringFault::LoneLeadingSurrogate:
                return fail("lone leading surrogate in hex escape");
        }
        // Each listed fault returns above; this covers a value outside them and gives every path a
        // result.
        return fail("invalid escape");
    }

    Result<LexemeJson> parse_array() {
        ++m_pos;
        LexemeJson array = LexemeJson::array();
        skip_blanks();
        // The empty array is settled before the loop, because inside it a closing bracket can only
        // follow a comma.
        if (!at_end() && peek() == ']') {
            ++m_pos;
            return array;
        }
        while (true) {
            skip_blanks();
            // "[1,]" is refused here at column 4. A text that ends after the comma goes on to
            // parse_value, which reports the missing value.
            if (!at_end() && peek() == ']') return fail("trailing comma");
            array.items().push_back(TRY(parse_value()));
            skip_blanks();
            if (at_end()) return fail("EOF while parsing a list");
            if (peek() == ']') {
                ++m_pos;
                return array;
            }
            if (peek() != ',') return fail("expected `,` or `]`");
            ++m_pos;
        }
    }

    Result<LexemeJson> parse_object() {
        ++m_pos;
        LexemeJson object = LexemeJson::object();
        skip_blanks();
        if (!at_end() && peek() == '}') {
            ++m_pos;
            return object;
        }
        while (true) {
            skip_blanks();
            if (at_end()) return fail("EOF while parsing an object");
            if (peek() == '}') return fail("trailing comma");
            if (peek() != '"') return fail("key must be a string");
            std::string key = TRY(parse_string());
            skip_blanks();
            if (at_end()) return fail("EOF while parsing an object");
            if (peek() != ':') return fail("expected `:`");
            ++m_pos;
            skip_blanks();
            // A text that ends after the colon is refused by parse_value, as a missing value and
            // not as an unfinished object.
            LexemeJson value = TRY(parse_value());
            object.append_member(std::move(key), std::move(value));
            skip_blanks();
            if (at_end()) return fail("EOF while parsing an object");
            if (peek() == '}') {
                ++m_pos;
                return object;
            }
            if (peek() != ',') return fail("expected `,` or `}`");
            ++m_pos;
        }
    }

    // Only a view: the text must outlive the parser, but not the tree, whose strings and lexemes
    // are copies.
    std::string_view m_text;
    std::size_t m_pos = 0;
};

// Writes no indent before the value itself, so a member's value stays on the line of its name.
// `depth` is the level of the value's own line: children go to depth + 1 and the closing bracket
// back to depth. For {"a":[1]} the 1 is indented by four spaces, its "]" by two and the "}" by
// none.
void render(std::string& out, const LexemeJson& value, std::size_t depth) {
    const auto newline_indent = [&out](std::size_t level) {
        out += '\n';
        out.append(level * 2, ' ');
    };
    switch (value.kind()) {
        case LexemeJson::Kind::Null:
            out += "null";
            return;
        case LexemeJson::Kind::Boolean:
            out += value.as_boolean() ? "true" : "false";
            return;
        case LexemeJson::Kind::Number:
            out += value.text();
            return;
        case LexemeJson::Kind::String:
            append_json_string(out, value.text());
            return;
        case LexemeJson::Kind::Array:
            if (value.items().empty()) {
                out += "[]";
                return;
            }
            out += '[';
            for (std::size_t i = 0; i < value.items().size(); ++i) {
                if (i > 0) out += ',';
                newline_indent(depth + 1);
                render(out, value.items()[i], depth + 1);
            }
            newline_indent(depth);
            out += ']';
            return;
        case LexemeJson::Kind::Object:
            if (value.members().empty()) {
                out += "{}";
                return;
            }
            out += '{';
            for (std::size_t i = 0; i < value.members().size(); ++i) {
                if (i > 0) out += ',';
                newline_indent(depth + 1);
                append_json_string(out, value.members()[i].first);
                out += ": ";
                render(out, value.members()[i].second, depth + 1);
            }
            newline_indent(depth);
            out += '}';
            return;
    }
}

}  // namespace

Result<LexemeJson> parse_lexeme_json(std::string_view text) {
    if (!json_depth_within(text)) {
        return Err("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
    return Parser(text).document();
}

std::string render_pretty_json(const LexemeJson& value) {
    std::string out;
    render(out, value, 0);
    return out;
}

}  // namespace korvane::integrations
