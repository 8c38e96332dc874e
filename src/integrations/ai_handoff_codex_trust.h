// Codex's hook trust tables in "~/.codex/config.toml": one table per trusted hook, headed
// "[hooks.state.<key>]" where the key names the hooks file and the entry's position in its
// prompt-submit list. When an uninstall removes or moves entries, their tables must go or follow, and
// every other byte of the user's configuration stays as it is.
//
// The edit works on lines, not on a parsed document, so comments, spacing and the order of the file
// survive. A header line is recognised by its parsed key, as a TOML reader sees it: spacing inside
// the brackets and around the dots, a literal or escaped spelling of the key and a comment after the
// header all name the same table. The line parser is our own and small: the TOML library parses whole
// documents and does not say where in a line a header's brackets stand, which the rewrite must know
// to change them and nothing else. The TOML library then checks the outcome: an edit that would turn
// a configuration that parses into one that does not (a header-like line inside a multi-line string,
// a moved table landing on a table that already exists) is refused and nothing is written. Pure
// functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "integrations/ai_handoff_settings.h"

namespace korvane::integrations {

// A TOML basic string of `text`: quotes; \" \\ \t \n; other characters below U+0020 and U+007F to
// U+009F as \uXXXX (upper-case hex); everything else as it is.
std::string toml_basic_string(std::string_view text);

// "[hooks.state." + the basic string of hooks_file + ":user_prompt_submit:" + group + ":" + entry + "]".
std::string trust_table_header(std::string_view hooks_file, HookPosition position);

// A standard table header line ("[key]", TOML's spaces and tabs around it and inside its brackets, an
// optional comment after it, the line's own end "\n" or "\r\n"): the key's parts, unescaped, and
// where the brackets stand in the line. None for any other line, an array-of-tables header
// ("[[key]]") and a header that is not well-formed TOML included. Linear in the line's length.
struct TableHeaderLine {
    std::vector<std::string> key;
    std::size_t open = 0;   // the offset of "["
    std::size_t close = 0;  // the offset just past "]"
};
std::optional<TableHeaderLine> parse_table_header_line(std::string_view line);

// The configuration with the moved entries' tables re-headed (the brackets and the key between them
// replaced, the rest of the line kept) and the removed entries' tables dropped
// with their key lines; none when no header line matched (nothing to write).
std::optional<std::string> rewrite_trust_tables(std::string_view config, std::string_view hooks_file,
                                                const std::vector<HookMove>& moves);

// The TOML parser's reason when `text` is not a TOML document; none when it is.
std::optional<std::string> toml_parse_error(std::string_view text);

// rewrite_trust_tables, refused when the original parses and the rewrite does not:
// "不是合法的 TOML（" + reason + "）" (the caller puts the path in front and "，未做任何修改" after).
Result<std::optional<std::string>> rewrite_trust_tables_checked(std::string_view config,
                                                                std::string_view hooks_file,
                                                                const std::vector<HookMove>& moves);

}  // namespace korvane::integrations
