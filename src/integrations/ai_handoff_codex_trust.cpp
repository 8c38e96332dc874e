#include "integrations/ai_handoff_codex_trust.h"

#include <cstdio>
#include <unordered_map>

#include <toml++/toml.h>

#include "base/input_limits.h"
#include "integrations/ai_handoff_text.h"

namespace korvane::integrations {

namespace {

void append_unicode_escape(std::string& out, unsigned code) {
    char text[8];
    std::snprintf(text, sizeof text, "\\u%04X", code);
    out += text;
}

}  // namespace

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
    const std::string key = std::string(hooks_file) +
                            ":user_prompt_submit:" + std::to_string(position.group) + ":" +
                            std::to_string(position.entry);
    return "[hooks.state." + toml_basic_string(key) + "]";
}

std::optional<std::string> rewrite_trust_tables(std::string_view config, std::string_view hooks_file,
                                                const std::vector<HookMove>& moves) {
    // Old header -> the first move that names it, so each line is matched in constant time.
    std::unordered_map<std::string, const HookMove*> by_header;
    for (const HookMove& move : moves)
        by_header.try_emplace(trust_table_header(hooks_file, move.from), &move);

    std::string out;
    out.reserve(config.size());
    bool matched = false;
    bool skipping = false;
    std::size_t start = 0;
    while (start < config.size()) {
        const std::size_t newline = config.find('\n', start);
        const std::size_t end = newline == std::string_view::npos ? config.size() : newline + 1;
        const std::string_view piece = config.substr(start, end - start);
        start = end;

        const std::string_view trimmed = trim_unicode_white_space(piece);
        if (trimmed.empty() || trimmed.front() != '[') {
            if (!skipping) out += piece;
            continue;
        }
        const auto found = by_header.find(std::string(trimmed));
        if (found == by_header.end()) {
            skipping = false;
            out += piece;
            continue;
        }
        matched = true;
        const HookMove& move = *found->second;
        if (!move.to) {
            skipping = true;
            continue;
        }
        skipping = false;
        std::string line(piece);
        line.replace(line.find(found->first), found->first.size(), trust_table_header(hooks_file, *move.to));
        out += line;
    }
    if (!matched) return std::nullopt;
    return out;
}

std::optional<std::string> toml_parse_error(std::string_view text) {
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
    if (!rewritten) return rewritten;
    if (toml_parse_error(config)) return rewritten;
    if (std::optional<std::string> reason = toml_parse_error(*rewritten))
        return Err("不是合法的 TOML（" + *reason + "）");
    return rewritten;
}

}  // namespace korvane::integrations
