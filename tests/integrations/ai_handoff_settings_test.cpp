// The edits of the tools' settings documents and of Codex's trust tables, and the credentials'
// validation, on their own.
#include <gtest/gtest.h>

#include <toml++/toml.h>

#include <sstream>

#include "integrations/ai_handoff_codex_trust.h"
#include "integrations/ai_handoff_credentials.h"
#include "integrations/ai_handoff_settings.h"

namespace korvane::integrations {
namespace {

// Exercises the steps of connecting and disconnecting a tool on in-memory text: building the hook
// command, adding and removing the hook in a settings document, rewriting Codex's trust tables,
// and validating credentials. Removal reports moves, pairs of an old position and a new one or
// none, and the trust table rewrite takes such a list to drop or renumber tables, so both sides
// must count groups and entries alike. The doc helper reads settings text and throws on a refusal,
// so that a bad sample fails its test with the reader's own message. Each test builds its own
// documents and shares no state.
LexemeJson doc(const std::string& text) {
    Result<LexemeJson> value = read_tool_settings(text);
    if (!value) throw std::runtime_error(value.error());
    return *value;
}

TEST(AiHandoffSettings, HookCommandQuotesPathsThatNeedIt) {
    // The script path goes into a shell command line, so a space, a $ or a non-ASCII byte puts it
    // in single quotes, where $USER is not expanded. A quote inside the path is written as '\'':
    // close, escaped quote, reopen. The invalid byte 0xFF becomes U+FFFD (EF BF BD). The tool's
    // name stays outside the quotes as a separate argument.
    const struct {
        const char* script;
        const char* command;
    } cases[] = {
        {"/home/ann/.korvane/hooks/korvane-hook.sh", "/home/ann/.korvane/hooks/korvane-hook.sh codex"},
        {"/home/ann smith/.korvane/hooks/korvane-hook.sh",
         "'/home/ann smith/.korvane/hooks/korvane-hook.sh' codex"},
        {"/home/o'neil/.korvane/hooks/korvane-hook.sh",
         R"('/home/o'\''neil/.korvane/hooks/korvane-hook.sh' codex)"},
        {"/home/$USER/x+y:z_1.sh", "'/home/$USER/x+y:z_1.sh' codex"},
        {"/home/bj\xC3\xB6rn/k.sh", "'/home/bj\xC3\xB6rn/k.sh' codex"},
        {"/home/bad\xFF/k.sh", "'/home/bad\xEF\xBF\xBD/k.sh' codex"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_EQ(hook_command(c.script, HookKind::Codex), c.command);
    }
}

TEST(AiHandoffSettings, InstallOnAnEmptyFileWritesOnlyTheHook) {
    // Blank text counts as an empty document. The last sample is U+3000, an ideographic space,
    // which is not JSON whitespace, so blankness has to be judged before the strict parser sees
    // the text.
    for (const char* text : {"", "  \n\t", "\u3000"}) {
        SCOPED_TRACE(text);
        LexemeJson settings = doc(text);
        ASSERT_TRUE(add_own_hook(settings, hook_entry("/h/.korvane/hooks/korvane-hook.sh", HookKind::Claude))
                        .value());
        // Both "hooks" and its "UserPromptSubmit" list are created when absent. The settings form
        // ends with a newline, which render_pretty_json does not add.
        EXPECT_EQ(
            render_settings_json(settings),
            "{\n  \"hooks\": {\n    \"UserPromptSubmit\": [\n      {\n        \"hooks\": [\n          {\n"
            "            \"type\": \"command\",\n"
            "            \"command\": \"/h/.korvane/hooks/korvane-hook.sh claude\",\n"
            "            \"timeout\": 10,\n            \"async\": true\n          }\n        ]\n      }\n"
            "    ]\n  }\n}\n");
    }
    // Codex's entry carries no "async" member, unlike those of the other two kinds.
    EXPECT_EQ(render_pretty_json(hook_entry("/k.sh", HookKind::Codex)),
              "{\n  \"type\": \"command\",\n  \"command\": \"/k.sh codex\",\n  \"timeout\": 10\n}");
    EXPECT_EQ(render_pretty_json(hook_entry("/k.sh", HookKind::Workbuddy)).find("\"async\": true") !=
                  std::string::npos,
              true);
}

TEST(AiHandoffSettings, ReadingRefusesNonObjects) {
    EXPECT_EQ(read_tool_settings("[]").error(), "顶层不是 JSON 对象");
    // Malformed text is reported with the parser's reason in brackets, whereas well-formed JSON of
    // another type, as above, gets its own message.
    EXPECT_EQ(read_tool_settings("{").error(),
              "不是合法的 JSON（EOF while parsing an object at line 1 column 2）");
}

TEST(AiHandoffSettings, OwnEntriesAreFoundOnlyInWellShapedGroups) {
    // An entry is the program's own when its command string contains
    // /.korvane/hooks/korvane-hook.sh, in that exact case, with anything before or after it. Each
    // level must have the expected shape: a list of groups, a "hooks" array in the group, and a
    // string command. Anything else, even text that is not JSON, answers false and not an error.
    const struct {
        const char* text;
        bool own;
    } cases[] = {
        {R"({"hooks":{"UserPromptSubmit":[{"hooks":[{"command":"x /.korvane/hooks/korvane-hook.sh y"}]}]}})",
         true},
        {R"({"hooks":{"UserPromptSubmit":[{"hooks":[{"command":"/.KORVANE/hooks/korvane-hook.sh"}]}]}})",
         false},
        {R"({"hooks":{"UserPromptSubmit":[{"hooks":{"command":"/.korvane/hooks/korvane-hook.sh"}}]}})",
         false},
        {R"({"hooks":{"UserPromptSubmit":["/.korvane/hooks/korvane-hook.sh"]}})", false},
        {R"({"hooks":{"UserPromptSubmit":[{"hooks":[{"command":["/.korvane/hooks/korvane-hook.sh"]}]}]}})",
         false},
        {R"({"hooks":{"PreToolUse":[{"hooks":[{"command":"/.korvane/hooks/korvane-hook.sh"}]}]}})", false},
        {R"({"hooks":"/.korvane/hooks/korvane-hook.sh"})", false},
        {"not json", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(settings_have_own_hook(c.text), c.own);
    }
}

TEST(AiHandoffSettings, UninstallDropsOwnEntriesAndRecordsMoves) {
    LexemeJson settings = doc(R"({"a": 1, "hooks": {"UserPromptSubmit": [
        "odd",
        {"hooks": [{"command": "user-1"}, {"command": "/h/.korvane/hooks/korvane-hook.sh claude"}]},
        {"hooks": [{"command": "/old/.korvane/hooks/korvane-hook.sh codex"}], "matcher": "x"},
        {"hooks": []},
        {"hooks": [{"command": "user-2"}]}
    ]}, "z": 2})");
    const std::optional<std::vector<HookMove>> moves = remove_own_hooks(settings);
    ASSERT_TRUE(moves.has_value());
    // Positions are {group, entry}, and the stray "odd" string still counts as group 0. Entries
    // {1,1} and {2,0} are dropped; group 2 is then empty and goes, "matcher" included, so {4,0}
    // becomes {3,0}. The user entry {1,0} keeps its place and is not listed. Group 3 was empty
    // beforehand, so it stays.
    EXPECT_EQ(*moves, (std::vector<HookMove>{
                          {{1, 1}, std::nullopt}, {{2, 0}, std::nullopt}, {{4, 0}, HookPosition{3, 0}}}));
    // The expected list is wrapped in an object under "x", because doc accepts only objects at the
    // top level; members()[0].second takes it out again.
    EXPECT_EQ(render_pretty_json(*settings.find("hooks")->find("UserPromptSubmit")),
              render_pretty_json(doc(R"({"x": ["odd", {"hooks": [{"command": "user-1"}]}, {"hooks": []},
                                        {"hooks": [{"command": "user-2"}]}]})")
                                     .members()[0]
                                     .second));

    // Nothing else left: the list and then "hooks" go, the other members keep their order.
    LexemeJson only_own = doc(R"({"a": 1, "hooks": {"UserPromptSubmit": [{"hooks": [
        {"command": "/h/.korvane/hooks/korvane-hook.sh claude"}]}]}, "z": 2})");
    ASSERT_TRUE(remove_own_hooks(only_own).has_value());
    EXPECT_EQ(render_pretty_json(only_own), "{\n  \"a\": 1,\n  \"z\": 2\n}");

    LexemeJson other_hooks = doc(R"({"hooks": {"Stop": [], "UserPromptSubmit": [{"hooks": [
        {"command": "/h/.korvane/hooks/korvane-hook.sh claude"}]}]}})");
    ASSERT_TRUE(remove_own_hooks(other_hooks).has_value());
    // "Stop" is the user's, so it stays although empty, and it keeps "hooks" in place.
    EXPECT_EQ(render_pretty_json(other_hooks), "{\n  \"hooks\": {\n    \"Stop\": []\n  }\n}");

    LexemeJson nothing = doc(R"({"hooks": {"UserPromptSubmit": [{"hooks": [{"command": "user"}]}]}})");
    // With no entry of its own to remove, the answer is no list at all, not an empty one.
    EXPECT_FALSE(remove_own_hooks(nothing).has_value());
}

TEST(AiHandoffCodexTrust, HeadersQuoteTheHooksFileAsABasicString) {
    // The key joins the hooks file's path, user_prompt_submit, the group and the entry with
    // colons. The whole is one quoted key, so the dots in the path do not split it.
    EXPECT_EQ(trust_table_header("/home/u/.codex/hooks.json", {0, 1}),
              "[hooks.state.\"/home/u/.codex/hooks.json:user_prompt_submit:0:1\"]");
    EXPECT_EQ(toml_basic_string("a\"b\\c\td\ne\x01\x7f\xC2\x85é"),
              "\"a\\\"b\\\\c\\td\\ne\\u0001\\u007F\\u0085é\"");
}

TEST(AiHandoffCodexTrust, HeaderLinesAreReadByTheirKey) {
    using Key = std::vector<std::string>;
    // A key is compared by its decoded parts, so bare, single-quoted and double-quoted spellings
    // of one key are equal. The refusals include array tables ([[a]]), escapes that name a
    // surrogate or a value above 10FFFF, cut-off UTF-8, a carriage return without a newline, and a
    // no-break space, which TOML does not treat as whitespace.
    const struct {
        std::string line;
        std::optional<Key> key;  // none: not a standard table header
    } cases[] = {
        {"[a]", Key{"a"}},
        {"[a]\n", Key{"a"}},
        {"[a]\r\n", Key{"a"}},
        {" \t[ a . b\t.c ] \t# note \xC3\xA9\t\n", Key{"a", "b", "c"}},
        {"[hooks.state.\"/h/x:0\"]#", Key{"hooks", "state", "/h/x:0"}},
        {"['lit\\eral'.\"\"]", Key{"lit\\eral", ""}},
        {R"(["\b\t\n\f\r\"\\\u00e9\U0001F600"])", Key{"\b\t\n\f\r\"\\\xC3\xA9\xF0\x9F\x98\x80"}},
        {"[\"\xE9\x87\x8D\"]", Key{"\xE9\x87\x8D"}},
        {"[A-z_09]", Key{"A-z_09"}},
        // Not headers, or not well-formed ones.
        {"[[a]]", std::nullopt},
        {"[]", std::nullopt},
        {"[a.]", std::nullopt},
        {"[.a]", std::nullopt},
        {"[a b]", std::nullopt},
        {"[a] x", std::nullopt},
        {"[a] # \x01", std::nullopt},
        {"[a] # \x7F", std::nullopt},
        {"[a]\r", std::nullopt},
        {"[\"a]", std::nullopt},
        {"['a]", std::nullopt},
        {"[\"\\x41\"]", std::nullopt},
        {"[\"\\ud800\"]", std::nullopt},
        {"[\"\\U00110000\"]", std::nullopt},
        {"[\"\\u12\"]", std::nullopt},
        {"[\"a\x01\"]", std::nullopt},
        {"[\"\xC3\"]", std::nullopt},
        {"[\xC3\xA9]", std::nullopt},
        {"a = [1]", std::nullopt},
        {"\xC2\xA0[a]", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const std::optional<TableHeaderLine> header = parse_table_header_line(c.line);
        // Stops the test on a mismatch, so that the key is read below only when both sides have
        // one.
        ASSERT_EQ(header.has_value(), c.key.has_value());
        if (!header) continue;
        EXPECT_EQ(header->key, *c.key);
        // The brackets' place, for the rewrite to replace them and nothing else.
        const std::string_view brackets =
            std::string_view(c.line).substr(header->open, header->close - header->open);
        // The open offset is that of the first bracket and close is one past the last. In the line
        // that starts with a space and a tab, open is 2 and close is 14, which leaves indentation
        // and comment outside the range.
        EXPECT_TRUE(brackets.starts_with('[') && brackets.ends_with(']')) << brackets;
        // The TOML library reads the same key from the line.
        toml::table parsed = toml::parse(c.line);
        const toml::node* node = &parsed;
        // Steps down one key part at a time; a missing or non-table node turns the pointer null,
        // and it stays null to the final check.
        for (const std::string& part : *c.key)
            node = node != nullptr && node->is_table() ? node->as_table()->get(part) : nullptr;
        EXPECT_TRUE(node != nullptr && node->is_table());
    }
}

// The tables of a TOML document other than Codex's trust state, as TOML text, for comparing what a
// user wrote before and after an edit.
std::string user_tables(const std::string& text) {
    toml::table table = toml::parse(text);
    // The pointer is null when the document has no "hooks" table, and nothing is erased then.
    // Other members of "hooks", such as extra = 1, remain in the comparison.
    if (toml::table* hooks = table["hooks"].as_table()) hooks->erase("state");
    std::ostringstream out;
    // Printing the parsed table levels out spacing and comments, so only keys and values are
    // compared.
    out << table;
    return out.str();
}

TEST(AiHandoffCodexTrust, RewriteKeepsEveryUserEntryAsTheParserSeesIt) {
    const std::string file = "/home/u/.codex/hooks.json";
    const std::string config =
        "model = \"o3\"\n"
        "[hooks]\nextra = 1\n"
        "  " +
        trust_table_header(file, {0, 0}) +
        "\ntrusted_hash = \"a\"\n"
        "\n[hooks.state.\"other\"]\nkeep = true\n" +
        trust_table_header(file, {0, 3}) + "\ntrusted_hash = \"d\"\n[tui]\nx = [1, 2]\n";
    // Entry 0 is gone, which moves the former entry 3 to 2. The first table's header is indented
    // in the sample, so it has to be found by its key.
    const std::vector<HookMove> moves = {{{0, 0}, std::nullopt}, {{0, 3}, HookPosition{0, 2}}};
    const std::optional<std::string> rewritten = rewrite_trust_tables_checked(config, file, moves).value();
    ASSERT_TRUE(rewritten.has_value());
    // A dropped table takes its lines up to the next header, blank line included. A moved one has
    // just its header changed, and the foreign "other" table is untouched.
    EXPECT_EQ(*rewritten, "model = \"o3\"\n[hooks]\nextra = 1\n[hooks.state.\"other\"]\nkeep = true\n" +
                              trust_table_header(file, {0, 2}) +
                              "\ntrusted_hash = \"d\"\n[tui]\nx = [1, 2]\n");
    EXPECT_EQ(user_tables(*rewritten), user_tables(config));
    toml::table parsed = toml::parse(*rewritten);
    // The hash must follow its hook to the new position, or the old hash would be paired with
    // another entry.
    EXPECT_EQ(parsed["hooks"]["state"][file + ":user_prompt_submit:0:2"]["trusted_hash"].value<std::string>(),
              "d");
    EXPECT_FALSE(parsed["hooks"]["state"][file + ":user_prompt_submit:0:0"]);

    // Success has two forms: new text, or no text when no table matches, as here. The second tells
    // the caller that there is nothing to write.
    EXPECT_EQ(rewrite_trust_tables_checked("[tui]\n", file, moves).value(), std::nullopt);
}

TEST(AiHandoffCodexTrust, RefusesARewriteThatWouldNotParse) {
    const std::string file = "/h/.codex/hooks.json";
    // The moved table lands on one that exists already: TOML forbids defining it twice.
    const std::string config =
        trust_table_header(file, {0, 1}) + "\na = 1\n" + trust_table_header(file, {0, 2}) + "\nb = 2\n";
    // The list moves 0:2 onto 0:1 without dropping the table already there, so the edited text
    // would hold two tables of one name.
    const auto refused = rewrite_trust_tables_checked(config, file, {{{0, 2}, HookPosition{0, 1}}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("不是合法的 TOML（")) << refused.error();

    // An original that does not parse is edited by lines as it is.
    const std::string broken = "= nonsense\n" + trust_table_header(file, {0, 0}) + "\nx = 1\n";
    // The result still holds the "= nonsense" line and does not parse either, yet it is returned:
    // a parse failure refuses the edit only when the original did parse.
    EXPECT_EQ(rewrite_trust_tables_checked(broken, file, {{{0, 0}, std::nullopt}}).value(),
              std::optional<std::string>("= nonsense\n"));
}

TEST(AiHandoffCredentials, ValidationTakesTheFirstFailureInOrder) {
    const std::string key = "ak_0123456789";
    const struct {
        std::string api_base, id, name, key;
        std::string answer;  // the error, or the stored apiBase and name
    } cases[] = {
        {" https://Planner.EXAMPLE:443/api/ ", "d", "n", key, "https://planner.example/api|n"},
        {"https://planner.example/", "d", "  Laptop  ", key, "https://planner.example|Laptop"},
        {"http://dev.lan:8080", "d", "工作站", key, "http://dev.lan:8080|工作站"},
        {"https://planner.example/?", "d", "n", key, "服务器地址无效"},
        {"https://planner.example/#x", "d", "n", key, "服务器地址无效"},
        {"ftp://planner.example", "d", "n", key, "服务器地址无效"},
        {"https://u@planner.example", "d", "n", key, "服务器地址无效"},
        {"planner.example", "d", "n", key, "服务器地址无效"},
        {"https://planner.example", std::string(129, 'd'), "n", key, "设备编号无效"},
        {"https://planner.example", "dev.1", "n", key, "设备编号无效"},
        {"https://planner.example", " d", "n", key, "设备编号无效"},
        {"https://planner.example", std::string(128, 'd'), "n", "ak.1", "连接密钥无效"},
        {"https://planner.example", "d", "n", std::string(257, 'k'), "连接密钥无效"},
        {"https://planner.example", "d", std::string(81, 'n'), key, "设备名无效"},
        {"https://planner.example", "d", std::string(80, 'n'), key,
         "https://planner.example|" + std::string(80, 'n')},
        {"https://planner.example", "d", " \u3000 ", key, "设备名无效"},
        {"https://planner.example", "d", "a\tb", key, "设备名无效"},
        {"https://planner.example", "d", "a\u0085b", key, "设备名无效"},
        {"bad", "bad.id", "", "bad.key", "服务器地址无效"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.api_base + " " + c.id + " " + c.name);
        Result<HandoffCredentials> credentials =
            validate_handoff_credentials(c.api_base, c.id, c.name, c.key);
        // The answer column serves both outcomes, so an unexpected success or refusal also fails,
        // as its text differs from the one listed.
        if (credentials) {
            EXPECT_EQ(credentials->api_base + "|" + credentials->device_name, c.answer);
        } else {
            EXPECT_EQ(credentials.error(), c.answer);
        }
    }
}

}  // namespace
}  // namespace korvane::integrations
