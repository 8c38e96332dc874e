// The AI-tool commands as a page calls them: the caller check, the hook-kind list, the home folder,
// the link opener, the answers this platform cannot give, and the refusals of install and uninstall.
#include <gtest/gtest.h>

#include "integrations/ai_handoff_fixture.h"
#include "support/temp_folder.h"

namespace korvane::integrations::testing {
namespace {

using Kind = headless::Answer::Kind;

TEST_F(AiHandoffTest, CallerCheckAcceptsOwnServiceAndLoopbackPagesOnly) {
    // The host comes from the build configuration, so the table holds for whichever service the
    // build names.
    const std::string service = build_config::kServiceHost;
    // For the service host, https on the default port is required: writing out :443 changes
    // nothing, while :8443 or plain http is refused. Loopback pages may use http and other ports,
    // but not port 0. A user name in the address is refused for both, and a custom scheme counts
    // only with the host localhost.
    const struct {
        std::string page;
        bool accepted;
    } cases[] = {
        {"https://" + service + "/settings/ai", true},
        {"https://" + service + ":443/settings", true},
        {"https://" + service + ":8443/settings", false},
        {"http://" + service + "/settings", false},
        {"https://user@" + service + "/settings", false},
        {"http://127.0.0.1:3000/settings", true},
        {"http://localhost/settings", true},
        {"https://[::1]:5173/", true},
        {"http://localhost:0/", false},
        {"http://user:pw@localhost:3000/", false},
        {desktop::local_origin() + "/index.html", true},
        {"korvane-start://localhost/", true},
        {"korvane-start://elsewhere/", false},
        {"https://evil.example/settings", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        headless::Answer answer = call("ai_handoff_local_status", "{}", test::url_of(c.page));
        if (c.accepted) {
            EXPECT_TRUE(answer.ok()) << answer.error_text();
        } else {
            EXPECT_EQ(answer.error_text(), kHandoffCallerDenied);
        }
    }
}

// The arguments sent with install, uninstall and open would pass their own checks, so the
// stranger's address is the only ground for refusal.
TEST_F(AiHandoffTest, EveryCommandChecksItsCallerFirst) {
    const Url stranger = test::url_of("https://evil.example/");
    for (const char* command : {"ai_handoff_local_status", "ai_handoff_device_name", "ai_handoff_probe_apps",
                                "ai_handoff_machine_id"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(refusal(command, "{}", stranger), kHandoffCallerDenied);
    }
    // The caller check comes before the kinds, which are read and refused only after it.
    EXPECT_EQ(refusal("ai_handoff_plan_install", R"({"hooks":["nope"]})", stranger),
              "只有 Korvane 自己的页面可以调用这个命令");
    EXPECT_EQ(refusal("ai_handoff_install", install_args(R"(["claude"])"), stranger), kHandoffCallerDenied);
    EXPECT_EQ(refusal("ai_handoff_uninstall", R"({"hooks":["claude"],"removeKey":true})", stranger),
              kHandoffCallerDenied);
    EXPECT_EQ(refusal("ai_handoff_open", R"({"url":"codex://new"})", stranger), kHandoffCallerDenied);
    // An install that got past the check would have created this folder.
    EXPECT_FALSE(fs::exists(home_path(".korvane")));
}

TEST_F(AiHandoffTest, UnreadablePageAddressIsReported) {
    ASSERT_TRUE(backend().set_page_url_unreadable(kLabel, "the page is gone"));
    // The call carries no page address, and the backend is set to fail when asked for one; the
    // backend's own text must follow the prefix.
    headless::Answer answer = m_harness->call(kLabel, std::nullopt, "ai_handoff_machine_id", "{}");
    EXPECT_EQ(answer.error_text(), "读不到调用页地址：the page is gone");
}

// The two answers differ in kind: the probe is an error, while the machine id is a success whose
// value is null. A page must handle both.
TEST_F(AiHandoffTest, ProbeAndMachineIdGiveThePlatformAnswers) {
    EXPECT_EQ(refusal("ai_handoff_probe_apps"), "当前系统暂不支持检测 AI 工具");
    headless::Answer machine = call("ai_handoff_machine_id");
    ASSERT_TRUE(machine.ok());
    EXPECT_EQ(machine.result, "null");
}

// Names are compared as written, so a capital letter or a leading space makes a kind unknown. A
// repeat is dropped and the first occurrence keeps its place: workbuddy, workbuddy, claude gives
// two files, in the order requested.
TEST_F(AiHandoffTest, HookKindsAreExactNamesWithoutRepeats) {
    static const struct {
        const char* hooks;
        const char* answer;  // the settings files answered, or the refusal
    } cases[] = {
        {R"(["workbuddy","workbuddy","claude"])", ".workbuddy/settings.json|.claude/settings.json"},
        {R"(["codex","claude"])", ".codex/hooks.json|.claude/settings.json"},
        {R"(["Claude"])", "不认识的 hook 种类：Claude"},
        {R"(["claude","gemini"])", "不认识的 hook 种类：gemini"},
        {R"([" codex"])", "不认识的 hook 种类： codex"},
        {R"([""])", "不认识的 hook 种类："},
        {R"([])", "没有选择要连接的工具"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hooks);
        headless::Answer answer =
            call("ai_handoff_plan_install", std::string(R"({"hooks":)") + c.hooks + "}");
        // The outcome picks how the `answer` column is read, yet a case cannot pass through the
        // wrong branch: a refusal text split into paths would not equal the planned files, nor
        // would a file list equal an error.
        if (!answer.ok()) {
            EXPECT_EQ(answer.error_text(), c.answer);
            continue;
        }
        std::string expected;
        std::string files = c.answer;
        Json paths = Json::array();
        // Splits at the bars. For ".codex/hooks.json|.claude/settings.json" the first bar is at
        // 17, so the next piece starts at 18. No further bar is found, min() clamps to the size
        // 39, and start becomes 40, which ends the loop.
        for (std::size_t start = 0; start <= files.size();) {
            const std::size_t bar = std::min(files.find('|', start), files.size());
            paths.push_back((m_home / files.substr(start, bar - start)).string());
            start = bar + 1;
        }
        // The hook script and the credentials file close every plan, in this order, whichever
        // tools were chosen.
        paths.push_back((m_home / ".korvane/hooks/korvane-hook.sh").string());
        paths.push_back((m_home / ".korvane/credentials.json").string());
        EXPECT_EQ(answer.value(), paths);
    }
    // Planning reads and writes nothing.
    EXPECT_TRUE(fs::is_empty(m_home));
}

TEST_F(AiHandoffTest, LongUnknownKindIsQuotedClipped) {
    const std::string long_name(5000, 'x');
    const std::string text = refusal("ai_handoff_plan_install", R"({"hooks":[")" + long_name + R"("]})");
    // The name comes from the page and may be of any length, so the message keeps 1024 of the 5000
    // letters and marks the cut with an ellipsis.
    EXPECT_EQ(text, "不认识的 hook 种类：" + std::string(1024, 'x') + "…");
}

TEST_F(AiHandoffTest, WithoutHomeTheFileCommandsTouchNothing) {
    // Starts the fixture again without a home folder. m_home still exists on disk, so the last
    // check can show that nothing was written there anyway.
    start(Home::Unset);
    const struct {
        const char* command;
        std::string args;
        const char* refusal;
    } cases[] = {
        {"ai_handoff_install", install_args(R"(["claude"])"), "找不到当前用户的主目录"},
        {"ai_handoff_uninstall", R"({"hooks":["claude"],"removeKey":true})", kHomeUnknown},
        {"ai_handoff_plan_install", R"({"hooks":["codex"]})", kHomeUnknown},
        {"ai_handoff_local_status", "{}", kHomeUnknown},
        // The kinds are checked before the home folder.
        {"ai_handoff_install", install_args(R"(["cursor"])"), "不认识的 hook 种类：cursor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        EXPECT_EQ(refusal(c.command, c.args), c.refusal);
    }
    EXPECT_TRUE(fs::is_empty(m_home));
}

TEST_F(AiHandoffTest, OpenHandsOnlyToolLinksToTheOpener) {
    // The scheme must be one of the four in lower case, followed by "://". Whitespace and control
    // characters must be percent-encoded: %20 passes, while a plain space, a tab, the ideographic
    // space U+3000 and the control character U+0085 are refused.
    static const struct {
        const char* url;
        bool opened;
    } cases[] = {
        {"claude://code/new?q=hello%20world", true},
        {"claude-cli://open?cwd=%2Fhome%2Fu&q=%2Fresume%20abc", true},
        {"codex://new?prompt=korvane-item%3Aabc", true},
        {"workbuddy://task?action=start&prompt=x", true},
        {"codex://threads/t-1", true},
        {"claude://code/new?q=hello world", false},
        {"claude://code/new?q=a\u3000b", false},
        {"claude://code/new?q=a\u0085b", false},
        {"codex://new?prompt=a\tb", false},
        {"claude:/code/new", false},
        {"https://claude.example/", false},
        {"CODEX://new", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Without this, links opened by earlier cases would still be in the record and both checks
        // on opened_urls would fail.
        backend().clear_records();
        // Going through Json escapes the tab in one of the links; pasted raw into a string it
        // would make the arguments invalid JSON, and the link check would not be reached.
        headless::Answer answer = call("ai_handoff_open", Json{{"url", c.url}}.dump());
        if (c.opened) {
            EXPECT_TRUE(answer.ok()) << answer.error_text();
            // The opener gets the link exactly as the page sent it, with its percent-encoding
            // untouched.
            EXPECT_EQ(backend().opened_urls(), std::vector<std::string>{c.url});
        } else {
            EXPECT_EQ(answer.error_text(), "只能打开 Claude、Claude Code、Codex、WorkBuddy 的链接");
            EXPECT_TRUE(backend().opened_urls().empty());
        }
    }
}

TEST_F(AiHandoffTest, OpenReportsTheOpenersFailureWithThePrefix) {
    backend().fail(headless::Op::OpenUrl, "no handler for this scheme");
    // Only the scheme is quoted in the message, not the whole link, whose query can carry a
    // prompt.
    EXPECT_EQ(refusal("ai_handoff_open", R"({"url":"claude-cli://open?q=x"})"),
              "打开 claude-cli:// 链接失败：no handler for this scheme");
}

TEST_F(AiHandoffTest, DeviceNameIsTheTrimmedHostNameOrMac) {
    headless::Answer answer = call("ai_handoff_device_name");
    ASSERT_TRUE(answer.ok()) << answer.error_text();
    EXPECT_FALSE(answer.value().get<std::string>().empty());

    test::TempFolder bin("korvane-programs");
    // Writes a small shell script and makes it executable. local_device_name takes the path of the
    // program to run, so each case controls the output and the exit status.
    const auto program = [&](const std::string& name, const std::string& body) {
        const fs::path path = bin.path() / name;
        write_file_text(path, "#!/bin/sh\n" + body + "\n");
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    };
    // The raw strings leave the backslashes for the shell's printf to interpret. \343\200\200 is
    // U+3000 in UTF-8 and is trimmed like a plain space. The byte \377 cannot occur in UTF-8, so
    // that output is dropped whole. "box" from the failing program is ignored because its exit
    // status is 1.
    static const struct {
        const char* name;
        const char* body;
        const char* answer;
    } cases[] = {
        {"named", R"(printf '  studio-mac.local \n\n')", "studio-mac.local"},
        {"cjk", R"(printf '\343\200\200工作站\343\200\200')", "工作站"},
        {"blank", R"(printf ' \n\t ')", "Mac"},
        {"silent", "exit 0", "Mac"},
        {"failing", "echo box; exit 1", "Mac"},
        {"not-utf8", R"(printf 'box\377')", "Mac"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(local_device_name(program(c.name, c.body)), c.answer);
    }
    // A program that cannot be started gives the same fallback as one that fails.
    EXPECT_EQ(local_device_name((bin.path() / "missing").string()), "Mac");
}

TEST_F(AiHandoffTest, LocalStatusWithoutAnythingInstalled) {
    headless::Answer answer = call("ai_handoff_local_status");
    ASSERT_TRUE(answer.ok()) << answer.error_text();
    // The raw text is compared, so the order of the keys is fixed too, and unknown values must be
    // present as null.
    EXPECT_EQ(
        answer.result,
        R"({"deviceId":null,"deviceName":null,"hooks":{"claude":false,"codex":false,"workbuddy":false}})");
}

TEST_F(AiHandoffTest, LocalStatusReadsCredentialsAndEachToolsFile) {
    // An empty device name is reported as null, the same as a missing one.
    write_file_text(home_path(".korvane/credentials.json"),
                    R"({"deviceId":"dev_9","deviceName":"","deviceKey":1})");
    // The hook is recognised by its command, although the path lies under /x and not under this
    // test's home folder.
    write_file_text(
        home_path(".codex/hooks.json"),
        R"({"hooks":{"UserPromptSubmit":[{"hooks":[{"command":"/x/.korvane/hooks/korvane-hook.sh codex"}]}]}})");
    // A settings file that does not parse counts as not connected; the status call still succeeds.
    // Install, by contrast, refuses such a file.
    write_file_text(home_path(".claude/settings.json"), "not json");
    // A hook in the right event but with another program's script does not count as connected.
    write_file_text(home_path(".workbuddy/settings.json"),
                    R"({"hooks":{"UserPromptSubmit":[{"hooks":[{"command":"/x/other-hook.sh"}]}]}})");
    headless::Answer answer = call("ai_handoff_local_status");
    ASSERT_TRUE(answer.ok()) << answer.error_text();
    EXPECT_EQ(
        answer.result,
        R"({"deviceId":"dev_9","deviceName":null,"hooks":{"claude":false,"codex":true,"workbuddy":false}})");
}

TEST_F(AiHandoffTest, InstallRefusesBadCredentialsBeforeWritingAnything) {
    static const struct {
        const char* field;
        const char* value;
        const char* refusal;
    } cases[] = {
        {"apiBase", "ftp://planner.example", "服务器地址无效"},
        {"deviceId", "dev.1", "设备编号无效"},
        {"deviceKey", "ak.live", "连接密钥无效"},
        {"deviceName", "a\tb", "设备名无效"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        // Starts from valid arguments and spoils one field at a time, so each refusal can only
        // come from that field.
        Json args = Json::parse(install_args(R"(["claude"])"));
        args[c.field] = c.value;
        EXPECT_EQ(refusal("ai_handoff_install", args.dump()), c.refusal);
    }
    // Checked once after the loop, which covers all the cases, since none of them cleans up.
    EXPECT_TRUE(fs::is_empty(m_home));
}

TEST_F(AiHandoffTest, InstallRefusesASettingsFileItCannotEditAndWritesNothing) {
    const fs::path claude = home_path(".claude/settings.json");
    const std::string path = claude.string();
    // The column is counted from 1: in {"a": 1,} the comma is the 8th character, and the error is
    // placed at the closing brace, the 9th. The other cases are valid JSON with the wrong type at
    // the top level, at hooks, and at the event's list.
    const struct {
        const char* text;
        std::string refusal;
    } cases[] = {
        {"{\"a\": 1,}", path + "：不是合法的 JSON（trailing comma at line 1 column 9），未做任何修改"},
        {"[]", path + "：顶层不是 JSON 对象，未做任何修改"},
        {R"({"hooks": "none"})", path + "：配置里的 hooks 不是对象，未做任何修改"},
        {R"({"hooks": {"UserPromptSubmit": {}}})",
         path + "：配置里的 hooks.UserPromptSubmit 不是数组，未做任何修改"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_file_text(claude, c.text);
        // The Codex file comes second and would be fine: it is not written either.
        EXPECT_EQ(refusal("ai_handoff_install", install_args(R"(["claude","codex"])")), c.refusal);
        // The user's file must keep its exact bytes, even where it is broken.
        EXPECT_EQ(read_file_text(claude), c.text);
        EXPECT_FALSE(fs::exists(home_path(".codex")));
        EXPECT_FALSE(fs::exists(home_path(".korvane")));
        // Nor may a file with the program's name, such as a copy or a half-written one, be left
        // beside the settings.
        EXPECT_EQ(names_containing(claude.parent_path(), "korvane"), std::vector<std::string>{});
    }
}

TEST_F(AiHandoffTest, UnreadableSettingsFileRefusesInstallAndUninstall) {
    const fs::path claude = home_path(".claude/settings.json");
    // A lone E9 byte is é in Latin-1. In UTF-8 it opens a three-byte sequence, and the quote after
    // it cannot continue one, so the file is not valid text. Editing it as if it were could damage
    // the name.
    write_file_text(claude, "{\"name\": \"caf\xE9\"}");
    const std::string expected = "读取 " + claude.string() + " 失败：stream did not contain valid UTF-8";
    EXPECT_EQ(refusal("ai_handoff_install", install_args(R"(["claude"])")), expected);
    // Uninstall has to read the file to find its hooks, so it refuses as well, even with the key
    // left in place.
    EXPECT_EQ(refusal("ai_handoff_uninstall", R"({"hooks":["claude"],"removeKey":false})"), expected);
    EXPECT_FALSE(fs::exists(home_path(".korvane")));
}

TEST_F(AiHandoffTest, InstallFolderAndDeletionFailuresNameThePath) {
    // A file where the program's folder belongs.
    write_file_text(home_path(".korvane"), "");
    EXPECT_EQ(refusal("ai_handoff_install", install_args(R"(["claude"])")),
              "创建 " + home_path(".korvane").string() + " 失败：Not a directory");
    // The file has to go first, or the directories below could not be created.
    fs::remove(home_path(".korvane"));

    // A folder where the credentials file belongs cannot be deleted as a file.
    fs::create_directories(home_path(".korvane/credentials.json/inside"));
    EXPECT_EQ(refusal("ai_handoff_uninstall", R"({"hooks":["claude"],"removeKey":true})"),
              "删除 " + home_path(".korvane/credentials.json").string() + " 失败：Is a directory");
}

TEST_F(AiHandoffTest, ReusingTheStoredConnection) {
    const fs::path credentials = home_path(".korvane/credentials.json");
    // A device key of nothing but whitespace asks to reuse the stored connection. The address sent
    // along is then not looked at: "ignored" would not pass as a server address.
    const auto reuse = [&](const std::string& id, const std::string& name) {
        return call("ai_handoff_install", Json{{"hooks", {"claude"}},
                                               {"deviceId", id},
                                               {"deviceName", name},
                                               {"deviceKey", " \t"},
                                               {"apiBase", "ignored"}}
                                              .dump());
    };
    // There is no credentials file yet, so nothing can be reused.
    EXPECT_EQ(reuse("dev_1", "Laptop").error_text(), "本机没有可用的 Korvane 连接，请重新连接");

    write_file_text(credentials,
                    R"({"apiBase":"https://planner.example","deviceId":"dev_1","deviceName":"Old",)"
                    R"("deviceKey":"ak_1234567890abcdefghij"})");
    // The stored connection belongs to dev_1; another id gets the same answer as no connection at
    // all.
    EXPECT_EQ(reuse("dev_2", "Laptop").error_text(), "本机没有可用的 Korvane 连接，请重新连接");
    // The new name is still validated when the key is reused, and 90 characters are too many.
    EXPECT_EQ(reuse("dev_1", std::string(90, 'n')).error_text(), "设备名无效");
    headless::Answer reused = reuse("dev_1", "  New name ");
    ASSERT_TRUE(reused.ok()) << reused.error_text();
    // Address and key come from the stored file, while the name is the new one, trimmed. The whole
    // text is compared, which fixes the key order, the two-space indent and the final newline.
    EXPECT_EQ(read_file_text(credentials),
              "{\n"
              "  \"apiBase\": \"https://planner.example\",\n"
              "  \"deviceId\": \"dev_1\",\n"
              "  \"deviceName\": \"New name\",\n"
              "  \"deviceKey\": \"ak_1234567890abcdefghij\"\n"
              "}\n");
    // The file holds the device key, so only its owner may read or write it, also after an
    // existing file was replaced.
    EXPECT_EQ(mode_of(credentials), 0600u);

    // A stored key that no longer validates.
    write_file_text(credentials,
                    R"({"apiBase":"https://planner.example","deviceId":"dev_1","deviceKey":"a.b"})");
    EXPECT_EQ(reuse("dev_1", "Laptop").error_text(), "本机没有可用的 Korvane 连接，请重新连接");
}

}  // namespace
}  // namespace korvane::integrations::testing
