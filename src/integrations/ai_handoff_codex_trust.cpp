/*
 * Edits a TOML configuration line by line so that the trust tables of moved hooks get new headers
 * and those of removed hooks disappear. HeaderLineParser splits a header line into unescaped key
 * parts and the offsets of its brackets; rewrite_trust_tables looks the key up among the old
 * positions, then splices in a new header or drops the table. Lookup and writing both build the
 * key with trust_key, so they stay in step. The checked form runs the same edit and has toml++
 * judge the result.
 */
#include "integrations/ai_handoff_codex_trust.h"

#include <cstdio>
#include <unordered_map>

#include <toml++/toml.h>

#include "base/input_limits.h"
#include "base/utf8.h"
#include "integrations/ai_handoff_text.h"

namespace korvane::integrations {

namespace {

void append_unicode_escape(std::string& out, unsigned code) {
    char text[8];
    std::snprintf(text, sizeof text, "\\u%04X", code);
    out += text;
}

// The key of the trust table of `position`, before it is quoted.
std::string trust_key(std::string_view hooks_file, HookPosition position) {
    // Group 0, entry 2 gives the hooks file's path followed by ":user_prompt_submit:0:2".
    return std::string(hooks_file) + ":user_prompt_submit:" + std::to_string(position.group) + ":" +
           std::to_string(position.entry);
}

bool is_toml_space(char c) {
    return c == ' ' || c == '\t';
}

bool is_bare_key_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reads one header line by TOML's grammar (version 1.0): std-table, ws, an optional comment.
class HeaderLineParser {
public:
    // Keeps a view, so the text must outlive the parser. One object serves one parse() call: m_at
    // only moves forward, and a failed step may leave it midway because a failure ends the whole
    // parse.
    explicit HeaderLineParser(std::string_view text) : m_text(text) {}

    std::optional<TableHeaderLine> parse() {
        TableHeaderLine header;
        skip_spaces();
        header.open = m_at;
        if (!take('[')) return std::nullopt;
        // One key part per pass, and another after each dot, so "[]" and "[a.]" fail. A second "["
        // cannot start a key, which is how "[[a]]" is turned away.
        do {
            skip_spaces();
            std::string part;
            if (!simple_key(part)) return std::nullopt;
            header.key.push_back(std::move(part));
            skip_spaces();
        } while (take('.'));
        if (!take(']')) return std::nullopt;
        header.close = m_at;
        skip_spaces();
        if (take('#') && !comment_rest()) return std::nullopt;
        if (m_at != m_text.size()) return std::nullopt;
        return header;
    }

private:
    bool at_end() const { return m_at >= m_text.size(); }
    char peek() const { return m_text[m_at]; }
    bool take(char c) {
        if (at_end() || peek() != c) return false;
        ++m_at;
        return true;
    }
    void skip_spaces() {
        while (!at_end() && is_toml_space(peek()))
            ++m_at;
    }

    // A well-formed UTF-8 character at or above U+0080: taken (and appended to `out` when given).
    bool non_ascii(std::string* out) {
        const std::size_t length = utf8_sequence_length(m_text, m_at);
        if (length < 2) return false;
        if (out != nullptr) *out += m_text.substr(m_at, length);
        m_at += length;
        return true;
    }

    // A quoted part may be empty, a bare one may not: with no bare character m_at stays at start
    // and the part is refused.
    bool simple_key(std::string& out) {
        if (at_end()) return false;
        if (peek() == '"') return basic_string(out);
        if (peek() == '\'') return literal_string(out);
        const std::size_t start = m_at;
        while (!at_end() && is_bare_key_character(peek()))
            ++m_at;
        out = m_text.substr(start, m_at - start);
        return m_at > start;
    }

    enum class Escapes { None, Basic };
    // Means "no closing character". The loop checks for it before it compares, so a NUL byte in
    // the text does not count as a close; it reaches the last branch and fails the line.
    static constexpr char kLineEnd = '\0';

    bool basic_string(std::string& out) {
        ++m_at;  // the opening quote
        return characters_until('"', Escapes::Basic, &out);
    }

    bool literal_string(std::string& out) {
        ++m_at;  // the opening apostrophe
        return characters_until('\'', Escapes::None, &out);
    }

    // After "#": to the line's end.
    bool comment_rest() { return characters_until(kLineEnd, Escapes::None, nullptr); }

    // The characters of a string or a comment: tab, space, visible ASCII and well-formed non-ASCII
    // characters, and with Escapes::Basic a backslash's escape (each appended to `out` when given,
    // an escape as what it stands for); up to `close`, which is taken too, or to the line's end.
    bool characters_until(char close, Escapes escapes, std::string* out) {
        while (!at_end()) {
            const auto c = static_cast<unsigned char>(peek());
            if (close != kLineEnd && c == static_cast<unsigned char>(close)) {
                ++m_at;
                return true;
            }
            if (escapes == Escapes::Basic && c == '\\') {
                ++m_at;
                if (!escape(*out)) return false;
            } else if (c >= 0x80) {
                if (!non_ascii(out)) return false;
            } else if (c == '\t' || (c >= 0x20 && c != 0x7F)) {
                if (out != nullptr) *out += static_cast<char>(c);
                ++m_at;
            } else {
                return false;
            }
        }
        // Running out of text is the proper end of a comment, but in a string it means that the
        // closing quote is absent.
        return close == kLineEnd;
    }

    bool escape(std::string& out) {
        if (at_end()) return false;
        const char c = peek();
        ++m_at;
        switch (c) {
            case 'b':
                out += '\b';
                return true;
            case 't':
                out += '\t';
                return true;
            case 'n':
                out += '\n';
                return true;
            case 'f':
                out += '\f';
                return true;
            case 'r':
                out += '\r';
                return true;
            case '"':
            case '\\':
                out += c;
                return true;
            case 'u':
                return unicode_escape(out, 4);
            case 'U':
                return unicode_escape(out, 8);
            default:
                return false;
        }
    }

    bool unicode_escape(std::string& out, std::size_t digits) {
        if (m_text.size() - m_at < digits) return false;
        char32_t code = 0;
        for (std::size_t i = 0; i < digits; ++i) {
            const int value = hex_digit_value(m_text[m_at + i]);
            if (value < 0) return false;
            code = code * 16 + static_cast<char32_t>(value);
        }
        m_at += digits;
        // A Unicode scalar value: no surrogate, nothing above U+10FFFF.
        if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return false;
        append_utf8(out, code);
        return true;
    }

    std::string_view m_text;
    std::size_t m_at = 0;
};

}  // namespace

std::optional<TableHeaderLine> parse_table_header_line(std::string_view line) {
    // The line's end is not part of the header: "\n", or "\r\n" (a lone "\r" is not a line end).
    if (line.ends_with('\n')) {
        line.remove_suffix(1);
        if (line.ends_with('\r')) line.remove_suffix(1);
    }
    // Only the tail was cut, so the offsets found here also hold in the caller's whole line, and
    // rewrite_trust_tables can slice its piece with them.
    return HeaderLineParser(line).parse();
}

std::string toml_basic_string(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7F) {
            append_unicode_escape(out, c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // U+0080 to U+009F, two bytes in UTF-8.
            append_unicode_escape(out, static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string trust_table_header(std::string_view hooks_file, HookPosition position) {
    return "[hooks.state." + toml_basic_string(trust_key(hooks_file, position)) + "]";
}

std::optional<std::string> rewrite_trust_tables(std::string_view config, std::string_view hooks_file,
                                                const std::vector<HookMove>& moves) {
    // The unquoted key of each old position -> the first move that names it, so each header is
    // matched in constant time.
    std::unordered_map<std::string, const HookMove*> by_key;
    // The map points into `moves`, which must stay unchanged while it is in use. try_emplace keeps
    // an entry that is already there, so a later move from the same position has no effect.
    for (const HookMove& move : moves)
        by_key.try_emplace(trust_key(hooks_file, move.from), &move);
    const auto move_of = [&](const TableHeaderLine& header) -> const HookMove* {
        if (header.key.size() != 3 || header.key[0] != "hooks" || header.key[1] != "state") return nullptr;
        const auto found = by_key.find(header.key[2]);
        return found == by_key.end() ? nullptr : found->second;
    };

    std::string out;
    out.reserve(config.size());
    bool matched = false;
    bool skipping = false;
    std::size_t start = 0;
    while (start < config.size()) {
        const std::size_t newline = config.find('\n', start);
        // A piece includes its "\n", so pieces copied one after another give the text back byte
        // for byte; a last line without one ends at config.size().
        const std::size_t end = newline == std::string_view::npos ? config.size() : newline + 1;
        const std::string_view piece = config.substr(start, end - start);
        start = end;

        const std::string_view trimmed = trim_unicode_white_space(piece);
        if (trimmed.empty() || trimmed.front() != '[') {
            // A line that does not start with "[" goes with the table above it: copied, or dropped
            // while that table is being removed.
            if (!skipping) out += piece;
            continue;
        }
        const std::optional<TableHeaderLine> header = parse_table_header_line(piece);
        const HookMove* move = header ? move_of(*header) : nullptr;
        if (move == nullptr) {
            // Any line starting with "[" that is not a matched header ends a removal, even when it
            // does not parse as a standard header, as with "[[a]]".
            skipping = false;
            out += piece;
            continue;
        }
        matched = true;
        // No target means removal. Dropping the header alone would hand its key lines to the table
        // before it, so the lines below are skipped as well.
        if (!move->to) {
            skipping = true;
            continue;
        }
        skipping = false;
        // Indentation before "[" and everything past "]", the comment and line end included, come
        // from the old line. In "  [a] # n" open is 2 and close is 5.
        out += piece.substr(0, header->open);
        out += trust_table_header(hooks_file, *move->to);
        out += piece.substr(header->close);
    }
    if (!matched) return std::nullopt;
    return out;
}

std::optional<std::string> toml_parse_error(std::string_view text) {
    // toml++ throws on a malformed document. The reason is clipped before the position is added,
    // so a long one cannot cut off the line and column.
    try {
        (void)toml::parse(text);
        return std::nullopt;
    } catch (const toml::parse_error& error) {
        const toml::source_position where = error.source().begin;
        return clip_quoted_input(std::string(error.description())) + " (line " + std::to_string(where.line) +
               ", column " + std::to_string(where.column) + ")";
    }
}

Result<std::optional<std::string>> rewrite_trust_tables_checked(std::string_view config,
                                                                std::string_view hooks_file,
                                                                const std::vector<HookMove>& moves) {
    std::optional<std::string> rewritten = rewrite_trust_tables(config, hooks_file, moves);
    // An empty optional is a success here: no header matched, so there is nothing to check or
    // write.
    if (!rewritten) return rewritten;
    // If the original did not parse either, a failure of the rewrite would say nothing about the
    // edit, so it is returned unchecked.
    if (toml_parse_error(config)) return rewritten;
    if (std::optional<std::string> reason = toml_parse_error(*rewritten))
        return Err("不是合法的 TOML（" + *reason + "）");
    return rewritten;
}

}  // namespace korvane::integrations
