// Install then uninstall on real-looking settings files of each tool: what the user had comes back,
// with its key order, its number lexemes and its permission bits; Codex's configuration comes back
// byte for byte once the trust table of the program's own hook is gone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "integrations/ai_handoff_codex_trust.h"
#include "integrations/ai_handoff_files.h"
#include "integrations/ai_handoff_fixture.h"
#include "integrations/hook_script.h"
#include "integrations/lexeme_json.h"
#include "support/files.h"

namespace korvane::integrations::testing {
namespace {

fs::path fixture(const std::string& name) {
    return korvane::test::source_path("tests/integrations/ai_handoff_fixtures") / name;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

LexemeJson parsed(const std::string& text) {
    Result<LexemeJson> value = parse_lexeme_json(text);
    if (!value) throw std::runtime_error(value.error());
    return *value;
}

class AiHandoffRoundTrip : public AiHandoffTest {
protected:
    void SetUp() override {
        AiHandoffTest::SetUp();
        claude = home_path(".claude/settings.json");
        codex = home_path(".codex/hooks.json");
        config = home_path(".codex/config.toml");
        // WorkBuddy's file is a link into a dotfiles folder, as many users keep it.
        workbuddy_target = home_path("dotfiles/workbuddy.json");
        workbuddy = home_path(".workbuddy/settings.json");

        write_file_text(claude, read_file_text(fixture("claude-settings.json")));
        write_file_text(codex, read_file_text(fixture("codex-hooks.json")));
        write_file_text(config, replace_all(read_file_text(fixture("codex-config.toml")), "@HOOKS_JSON@",
                                            codex.string()));
        write_file_text(workbuddy_target, read_file_text(fixture("workbuddy-settings.json")));
        fs::create_directories(workbuddy.parent_path());
        fs::create_symlink("../dotfiles/workbuddy.json", workbuddy);
        fs::permissions(claude, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        fs::permissions(codex, fs::perms::owner_read | fs::perms::owner_write);
        for (const fs::path& path : {claude, codex, config, workbuddy_target})
            before[path] = read_file_text(path);
    }

    fs::path claude, codex, config, workbuddy, workbuddy_target;
    std::map<fs::path, std::string> before;
};

TEST_F(AiHandoffRoundTrip, InstallThenUninstallGivesTheUsersFilesBack) {
    headless::Answer installed =
        call("ai_handoff_install", install_args(R"(["claude","codex","workbuddy"])"));
    ASSERT_TRUE(installed.ok()) << installed.error_text();

    // Each tool's file holds its user entries and the new group at the end of the prompt-submit list.
    const std::string script = home_path(".korvane/hooks/korvane-hook.sh").string();
    LexemeJson claude_now = parsed(read_file_text(claude));
    const LexemeJson& prompt_submit = *claude_now.find("hooks")->find("UserPromptSubmit");
    ASSERT_EQ(prompt_submit.items().size(), 2u);
    EXPECT_EQ(render_pretty_json(prompt_submit.items()[1]),
              "{\n  \"hooks\": [\n    {\n      \"type\": \"command\",\n      \"command\": \"" + script +
                  " claude\",\n      \"timeout\": 10,\n      \"async\": true\n    }\n  ]\n}");
    EXPECT_NE(
        read_file_text(codex).find("\"command\": \"" + script + " codex\",\n            \"timeout\": 10\n"),
        std::string::npos);
    EXPECT_NE(read_file_text(workbuddy_target).find(script + " workbuddy"), std::string::npos);
    // Numbers keep their lexemes through the rewrite.
    EXPECT_NE(read_file_text(claude).find("\"maxOutputTokens\": 12345678901234567890,"), std::string::npos);
    EXPECT_NE(read_file_text(codex).find("-98765432109876543210987654321"), std::string::npos);

    // Modes: the script executable, the credentials private, the settings files as they were.
    EXPECT_EQ(mode_of(home_path(".korvane/hooks/korvane-hook.sh")), 0755u);
    EXPECT_EQ(read_file_text(home_path(".korvane/hooks/korvane-hook.sh")), hook_script_text());
    EXPECT_EQ(mode_of(home_path(".korvane/credentials.json")), 0600u);
    EXPECT_EQ(mode_of(claude), 0640u);
    EXPECT_EQ(mode_of(codex), 0600u);
    EXPECT_EQ(read_file_text(home_path(".korvane/credentials.json")),
              "{\n  \"apiBase\": \"https://planner.example\",\n  \"deviceId\": \"dev_1\",\n"
              "  \"deviceName\": \"Work laptop\",\n  \"deviceKey\": \"ak_live_0123456789abcdefgh\"\n}\n");

    // The link stays a link; its target was edited and backed up beside it.
    EXPECT_TRUE(fs::is_symlink(workbuddy));
    EXPECT_EQ(names_containing(workbuddy_target.parent_path(), ".korvane-backup-"),
              std::vector<std::string>{"workbuddy.json.korvane-backup-20260927-081502"});
    EXPECT_EQ(names_containing(workbuddy.parent_path(), ".korvane-"), std::vector<std::string>{});
    EXPECT_EQ(read_file_text(claude.parent_path() / "settings.json.korvane-backup-20260927-081502"),
              before[claude]);
    EXPECT_EQ(mode_of(claude.parent_path() / "settings.json.korvane-backup-20260927-081502"), 0640u);
    // An install leaves Codex's configuration alone.
    EXPECT_EQ(read_file_text(config), before[config]);

    headless::Answer status = call("ai_handoff_local_status");
    EXPECT_EQ(
        status.result,
        R"({"deviceId":"dev_1","deviceName":"Work laptop","hooks":{"claude":true,"codex":true,"workbuddy":true}})");

    // Codex trusts the new hook (group 1, entry 0), writing its table among the user's.
    const std::string own_table =
        trust_table_header(codex.string(), {1, 0}) + "\ntrusted_hash = \"sha256:2222\"\n\n";
    std::string trusted = before[config];
    trusted.insert(trusted.find("[mcp_servers.docs]"), own_table);
    write_file_text(config, trusted);

    m_clock->advance(std::chrono::seconds(1));
    headless::Answer removed =
        call("ai_handoff_uninstall", R"({"hooks":["claude","codex","workbuddy"],"removeKey":true})");
    ASSERT_TRUE(removed.ok()) << removed.error_text();

    // A file already in the writer's form comes back byte for byte; the others as the same value.
    EXPECT_EQ(read_file_text(claude), before[claude]);
    EXPECT_EQ(parsed(read_file_text(codex)), parsed(before[codex]));
    EXPECT_EQ(parsed(read_file_text(workbuddy_target)), parsed(before[workbuddy_target]));
    EXPECT_EQ(read_file_text(config), before[config]);
    EXPECT_FALSE(toml_parse_error(read_file_text(config)).has_value());
    EXPECT_EQ(mode_of(claude), 0640u);
    EXPECT_EQ(mode_of(codex), 0600u);
    EXPECT_TRUE(fs::is_symlink(workbuddy));
    EXPECT_EQ(names_containing(config.parent_path(), "config.toml.korvane-backup-"),
              std::vector<std::string>{"config.toml.korvane-backup-20260927-081503"});

    // Nothing of the program is left, not even its folder.
    EXPECT_FALSE(fs::exists(home_path(".korvane")));
    status = call("ai_handoff_local_status");
    EXPECT_EQ(
        status.result,
        R"({"deviceId":null,"deviceName":null,"hooks":{"claude":false,"codex":false,"workbuddy":false}})");
}

TEST_F(AiHandoffRoundTrip, ASecondInstallChangesNoSettingsFile) {
    ASSERT_TRUE(call("ai_handoff_install", install_args(R"(["claude","codex"])")).ok());
    const std::string claude_once = read_file_text(claude);
    const std::string codex_once = read_file_text(codex);
    fs::remove(home_path(".korvane/hooks/korvane-hook.sh"));

    ASSERT_TRUE(call("ai_handoff_install", install_args(R"(["codex","claude"])")).ok());
    EXPECT_EQ(read_file_text(claude), claude_once);
    EXPECT_EQ(read_file_text(codex), codex_once);
    // One backup each, from the first install; the script is written again.
    EXPECT_EQ(names_containing(claude.parent_path(), ".korvane-backup-").size(), 1u);
    EXPECT_TRUE(fs::exists(home_path(".korvane/hooks/korvane-hook.sh")));
}

TEST_F(AiHandoffRoundTrip, UninstallWithoutRemoveKeyKeepsCredentialsAndScript) {
    ASSERT_TRUE(call("ai_handoff_install", install_args(R"(["claude","workbuddy"])")).ok());
    ASSERT_TRUE(call("ai_handoff_uninstall", R"({"hooks":["claude"],"removeKey":false})").ok());
    EXPECT_EQ(read_file_text(claude), before[claude]);
    EXPECT_TRUE(fs::exists(home_path(".korvane/credentials.json")));

    // WorkBuddy still holds its entry: the key goes, the script and its folders stay.
    ASSERT_TRUE(call("ai_handoff_uninstall", R"({"hooks":["claude"],"removeKey":true})").ok());
    EXPECT_FALSE(fs::exists(home_path(".korvane/credentials.json")));
    EXPECT_TRUE(fs::exists(home_path(".korvane/hooks/korvane-hook.sh")));

    // A status file of the script keeps "~/.korvane" without failing the command.
    write_file_text(home_path(".korvane/last-report-workbuddy.status"), "phase=received\n");
    ASSERT_TRUE(call("ai_handoff_uninstall", R"({"hooks":["workbuddy"],"removeKey":true})").ok());
    EXPECT_FALSE(fs::exists(home_path(".korvane/hooks")));
    EXPECT_TRUE(fs::exists(home_path(".korvane/last-report-workbuddy.status")));
}

TEST_F(AiHandoffRoundTrip, ALinkToAFolderRefusesTheWholeInstall) {
    fs::remove(workbuddy);
    fs::create_directories(home_path("dotfiles/folder"));
    fs::create_symlink("../dotfiles/folder", workbuddy);
    EXPECT_EQ(refusal("ai_handoff_install", install_args(R"(["claude","workbuddy"])")),
              "读取 " + home_path("dotfiles/folder").string() + " 失败：Is a directory");
    EXPECT_EQ(read_file_text(claude), before[claude]);
    EXPECT_FALSE(fs::exists(home_path(".korvane")));
}

TEST_F(AiHandoffRoundTrip, CodexTrustTablesFollowTheirEntries) {
    // The user's entry at group 0, entry 2 sits after the program's own at entry 1.
    const std::string own = home_path(".korvane/hooks/korvane-hook.sh").string() + " codex";
    write_file_text(codex, R"({"hooks":{"UserPromptSubmit":[{"hooks":[{"command":"a"},{"command":")" + own +
                               R"("},{"command":"b"}]}]}})");
    const std::string h00 = trust_table_header(codex.string(), {0, 0});
    const std::string h01 = trust_table_header(codex.string(), {0, 1});
    const std::string h02 = trust_table_header(codex.string(), {0, 2});
    write_file_text(config, "# mine\n" + h00 + "\nx = 1\n\n" + h01 + "\ny = 2 # own\n\n" + h02 +
                                "\r\nz = 3\n[tui]\nn = true");
    ASSERT_TRUE(call("ai_handoff_uninstall", R"({"hooks":["codex"],"removeKey":false})").ok());
    EXPECT_EQ(read_file_text(config), "# mine\n" + h00 + "\nx = 1\n\n" + h01 + "\r\nz = 3\n[tui]\nn = true");
    EXPECT_EQ(read_file_text(codex),
              "{\n  \"hooks\": {\n    \"UserPromptSubmit\": [\n      {\n        \"hooks\": [\n"
              "          {\n            \"command\": \"a\"\n          },\n          {\n"
              "            \"command\": \"b\"\n          }\n        ]\n      }\n    ]\n  }\n}\n");
}

TEST_F(AiHandoffRoundTrip, CodexTrustHeadersAreKnownByTheirKeyHoweverWritten) {
    // Claude and WorkBuddy are connected too: an uninstall of all three must disconnect all three.
    ASSERT_TRUE(call("ai_handoff_install", install_args(R"(["claude","workbuddy"])")).ok());
    const std::string own = home_path(".korvane/hooks/korvane-hook.sh").string() + " codex";
    write_file_text(codex, R"({"hooks":{"UserPromptSubmit":[{"hooks":[{"command":"a"},{"command":")" + own +
                               R"("},{"command":"b"}]}]}})");
    // The own entry's table (0:1) has a comment after its header, as Codex or a user may write it;
    // the user's table (0:2) moves onto 0:1. Matching only the header's exact text kept the own
    // table and so defined 0:1 twice, and the whole uninstall was refused.
    const std::string h01 = trust_table_header(codex.string(), {0, 1});
    const std::string h02 = trust_table_header(codex.string(), {0, 2});
    const std::string key02 = codex.string() + ":user_prompt_submit:0:2";
    const struct {
        std::string own_header;   // the own table's header line as written
        std::string user_header;  // the moved table's header line as written
        std::string moved;        // what the moved table's header line becomes
    } cases[] = {
        {h01 + " # trusted 2026-09-01", h02, h01},
        {"[ hooks . state . " + h01.substr(13, h01.size() - 14) + " ]\t", h02 + "   # mine",
         h01 + "   # mine"},
        {"[hooks.'state'." + h01.substr(13), "\t[hooks.state.'" + key02 + "'] #x", "\t" + h01 + " #x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.own_header);
        write_file_text(
            config, "# mine\n" + c.own_header + "\ny = 2\n\n" + c.user_header + "\r\nz = 3\n[tui]\nn = true");
        ASSERT_FALSE(toml_parse_error(read_file_text(config)).has_value());
        const std::string codex_before = read_file_text(codex);
        headless::Answer removed =
            call("ai_handoff_uninstall", R"({"hooks":["claude","codex","workbuddy"],"removeKey":false})");
        ASSERT_TRUE(removed.ok()) << removed.error_text();
        EXPECT_EQ(read_file_text(config), "# mine\n" + c.moved + "\r\nz = 3\n[tui]\nn = true");
        EXPECT_EQ(read_file_text(claude), before[claude]);
        EXPECT_EQ(parsed(read_file_text(workbuddy_target)), parsed(before[workbuddy_target]));
        EXPECT_NE(read_file_text(codex), codex_before);
        EXPECT_EQ(read_file_text(codex).find("korvane-hook.sh"), std::string::npos);
        // Connected again for the next spelling.
        ASSERT_TRUE(call("ai_handoff_install", install_args(R"(["claude","workbuddy"])")).ok());
        write_file_text(codex, codex_before);
        m_clock->advance(std::chrono::seconds(1));
    }
}

TEST_F(AiHandoffRoundTrip, CodexConfigWithoutMatchingTableIsNotRewritten) {
    ASSERT_TRUE(call("ai_handoff_install", install_args(R"(["codex"])")).ok());
    ASSERT_TRUE(call("ai_handoff_uninstall", R"({"hooks":["codex"],"removeKey":false})").ok());
    EXPECT_EQ(read_file_text(config), before[config]);
    EXPECT_EQ(names_containing(config.parent_path(), "config.toml.korvane-backup-"),
              std::vector<std::string>{});
}

TEST_F(AiHandoffRoundTrip, CodexConfigWhoseRewriteWouldNotParseIsRefused) {
    ASSERT_TRUE(call("ai_handoff_install", install_args(R"(["codex"])")).ok());
    const std::string codex_installed = read_file_text(codex);
    // A multi-line string whose line looks like the own table's header.
    const std::string trap =
        "notes = \"\"\"\n" + trust_table_header(codex.string(), {1, 0}) + "\nkept\n\"\"\"\n";
    write_file_text(config, before[config] + trap);
    ASSERT_FALSE(toml_parse_error(before[config] + trap).has_value());

    const std::string text = refusal("ai_handoff_uninstall", R"({"hooks":["codex"],"removeKey":false})");
    EXPECT_TRUE(text.starts_with(config.string() + "：不是合法的 TOML（")) << text;
    EXPECT_TRUE(text.ends_with("），未做任何修改")) << text;
    EXPECT_EQ(read_file_text(config), before[config] + trap);
    EXPECT_EQ(read_file_text(codex), codex_installed);
}

}  // namespace
}  // namespace korvane::integrations::testing
