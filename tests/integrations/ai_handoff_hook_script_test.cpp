// The hook script itself, run by /bin/sh the way a tool runs it, with a fake "curl" first on PATH
// that records what it was given. The send runs detached, so a test that expects one waits for the
// status file's final line through inotify.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>

#include "integrations/ai_handoff_fixture.h"
#include "integrations/hook_script.h"
#include "support/files.h"
#include "support/temp_folder.h"

namespace korvane::integrations::testing {
namespace {

constexpr const char* kKey = "ak_live_ABCdef0123456789";

// Nothing is special to the shell between single quotes except the quote itself, which is written
// by closing, adding an escaped quote and opening again: a'b becomes 'a'\''b'.
std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// A test calls report() when a send must follow and silent() when none may. Both clear the results
// of the previous run, start the script through run() and read back what the fake curl stored in
// the home folder; report() first waits for the final status line, since the send outlives the
// script.
class HookScript : public ::testing::Test {
protected:
    void SetUp() override {
        m_home = m_folder.path() / "home";
        m_bin = m_folder.path() / "bin";
        m_script = m_folder.path() / "korvane-hook.sh";
        // The script under test is the text compiled into the program; the first test below ties
        // it to the source file.
        write_file_text(m_script, std::string(hook_script_text()));
        // Writes one argument per line, so a test can look for a flag and its value as
        // neighbouring lines. The config from standard input goes to a file of its own, and the
        // printed 204 comes back as http_status=204 in the status file.
        fake("curl",
             "printf '%s\\n' \"$@\" > \"$HOME/curl-args\"\ncat > \"$HOME/curl-config\"\nprintf 204\n");
        credentials("https://planner.example/", kKey);
    }

    // m_bin stands first on the PATH that run() sets, so a file made here hides the system's
    // command of the same name. It needs the execute bit for that.
    void fake(const std::string& name, const std::string& body) {
        write_file_text(m_bin / name, "#!/bin/sh\n" + body);
        fs::permissions(m_bin / name, fs::perms::owner_all);
    }

    // dump() escapes the values, so even a key containing a quote gives valid JSON and the script
    // gets to judge the key itself. This also creates the .korvane folder that wait_for_send()
    // watches.
    void credentials(const std::string& api_base, const std::string& key) {
        write_file_text(
            m_home / ".korvane/credentials.json",
            Json{{"apiBase", api_base}, {"deviceId", "d"}, {"deviceName", "n"}, {"deviceKey", key}}.dump());
    }

    // Runs the script with `kind` and `input` in a clean environment holding only HOME, PATH and
    // `env`; answers its exit code. Its standard output and error must stay empty.
    int run(const std::string& kind, const std::string& input,
            const std::map<std::string, std::string>& env = {}) {
        write_file_text(m_folder.path() / "input", input);
        // env -i drops the variables of the surrounding session. Otherwise a
        // CLAUDE_CODE_SESSION_ID or CLAUDE_CODE_ENTRYPOINT set there would change the session id
        // or launch source. Values are quoted, the names in `env` are not.
        std::string command = "env -i HOME=" + shell_quote(m_home.string()) +
                              " PATH=" + shell_quote(m_bin.string() + ":/usr/bin:/bin");
        for (const auto& [name, value] : env)
            command += " " + name + "=" + shell_quote(value);
        const fs::path out = m_folder.path() / "out";
        command += " /bin/sh " + shell_quote(m_script.string()) + " " + shell_quote(kind) + " < " +
                   shell_quote((m_folder.path() / "input").string()) + " > " + shell_quote(out.string()) +
                   " 2>&1";
        const int status = std::system(command.c_str());
        EXPECT_EQ(read_file_text(out), "");
        // A shell ended by a signal has no exit code; -1 can then never pass for the expected 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    fs::path status_file(const std::string& kind) const {
        return m_home / ".korvane" / ("last-report-" + kind + ".status");
    }

    // The status file once the detached send has written its final line; empty after 30 s.
    std::string wait_for_send(const std::string& kind) {
        // The watch is set before the first look at the file. A final line written between that
        // look and the poll leaves an event queued, so the poll returns at once instead of
        // sleeping until the deadline. The two event types cover a file written in place and one
        // renamed into place.
        const int watch_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        EXPECT_GE(watch_fd, 0);
        ::inotify_add_watch(watch_fd, (m_home / ".korvane").c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::string text;
        while (true) {
            std::error_code ignored;
            if (fs::exists(status_file(kind), ignored)) {
                text = read_file_text(status_file(kind));
                // A status file without this word is still at an earlier stage, such as
                // phase=received, so the wait goes on.
                if (text.find("curl_exit=") != std::string::npos) break;
            }
            // Worked out anew on each pass, because every change in the folder wakes the poll,
            // including changes to other files, and the waits together must stay within 30 s.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                // Drops an unfinished text, so that a caller cannot take it for a final status.
                text.clear();
                break;
            }
            pollfd ready{watch_fd, POLLIN, 0};
            ::poll(&ready, 1, static_cast<int>(left.count()));
            char events[4096];
            // Empties the queue; the descriptor is non-blocking, so read() fails once nothing is
            // left and ends the loop. Undrained events would make every later poll return
            // immediately. Their content does not matter, as the file is read again anyway.
            while (::read(watch_fd, events, sizeof events) > 0) {
            }
        }
        ::close(watch_fd);
        return text;
    }

    // The body the fake curl was given, or "" when it never ran.
    std::string sent_body() const {
        std::error_code ignored;
        if (!fs::exists(m_home / "curl-args", ignored)) return "";
        const std::string args = read_file_text(m_home / "curl-args");
        const std::string flag = "--data-binary\n";
        const std::size_t at = args.find(flag);
        // curl ran but was given no body, which must not look like "", the answer for a curl that
        // never ran.
        if (at == std::string::npos) return "?";
        const std::size_t start = at + flag.size();
        // The body is the line after the flag. This works because JSON text escapes line breaks
        // inside strings, so the compact body fills exactly one line.
        return args.substr(start, args.find('\n', start) - start);
    }

    // Runs a prompt that must be reported; answers the body sent.
    std::string report(const std::string& kind, const std::string& input,
                       const std::map<std::string, std::string>& env = {}) {
        // Loops call this repeatedly. An old status file would end the wait at once and an old
        // curl-args would supply the previous body. Removing a file that does not exist is no
        // error.
        fs::remove(m_home / "curl-args");
        fs::remove(status_file(kind));
        EXPECT_EQ(run(kind, input, env), 0);
        EXPECT_EQ(wait_for_send(kind), "curl_exit=0 http_status=204\n");
        return sent_body();
    }

    // Runs a prompt that must send nothing; answers the status file's text ("" when absent).
    std::string silent(const std::string& kind, const std::string& input,
                       const std::map<std::string, std::string>& env = {}) {
        fs::remove(m_home / "curl-args");
        fs::remove(status_file(kind));
        EXPECT_EQ(run(kind, input, env), 0);
        EXPECT_EQ(sent_body(), "");
        std::error_code ignored;
        // The text shows how far the script came: "phase=received" means that it passed the first
        // test for the marker, while an absent file means that it stopped earlier.
        return fs::exists(status_file(kind), ignored) ? read_file_text(status_file(kind)) : "";
    }

    static std::string input(const Json& members) { return members.dump(); }

    test::TempFolder m_folder{"korvane-hook"};
    fs::path m_home, m_bin, m_script;
};

TEST_F(HookScript, TheCompiledTextIsTheRepositorysScript) {
    // Byte for byte, so what the other tests prove about the compiled text also holds for the
    // script in the source tree.
    EXPECT_EQ(std::string(hook_script_text()),
              read_file_text(korvane::test::source_path("src/integrations/korvane-hook.sh")));
    EXPECT_TRUE(hook_script_text().starts_with("#!/bin/sh\n"));
}

TEST_F(HookScript, AMarkedPromptIsReportedInTheBackground) {
    // The comma ends the id: letters, digits, underscore and hyphen belong to it, so abc_1-X is
    // what gets sent.
    const std::string body = report("claude", input({{"prompt", "look at korvane-item:abc_1-X, please"},
                                                     {"session_id", "s-1"},
                                                     {"cwd", "/work/p"}}));
    EXPECT_EQ(
        body,
        R"({"itemId":"abc_1-X","hook":"claude","sessionId":"s-1","launchSource":"terminal","cwd":"/work/p"})");
    const std::string args = read_file_text(m_home / "curl-args");
    // curl honours -q only as its very first argument; it then skips the user's own curlrc, which
    // could otherwise alter the request.
    EXPECT_TRUE(args.starts_with("-q\n")) << args;
    // The stored base address ends in a slash, yet the joined address has just one before "api".
    EXPECT_NE(args.find("https://planner.example/api/ai-handoff/register\n"), std::string::npos) << args;
    EXPECT_NE(args.find("--max-time\n8\n--connect-timeout\n2\n--retry\n2\n"), std::string::npos) << args;
    // The key reaches curl on its standard input only.
    EXPECT_EQ(args.find(kKey), std::string::npos);
    // This is curl's config file syntax. Command-line arguments can be seen in the system's
    // process list, standard input cannot.
    EXPECT_EQ(read_file_text(m_home / "curl-config"),
              std::string("header = \"Authorization: Bearer ") + kKey + "\"\n");
    EXPECT_EQ(mode_of(status_file("claude")), 0600u);
}

// With two markers the first one counts. An empty id or one of 65 characters sends nothing instead
// of being cut, while 64 still pass. The session variable fills in for claude but not for codex,
// and a session id with a space or of 129 characters stops the report. An unknown kind such as
// gemini sends nothing either; silent() expects exit code 0 in all these cases.
TEST_F(HookScript, ItemIdAndConversationId) {
    const struct {
        const char* kind;
        Json input;
        std::map<std::string, std::string> env;
        const char* body;  // "" when nothing is sent
    } cases[] = {
        {"codex",
         {{"prompt", "korvane-item:one korvane-item:two"}, {"session_id", "s1"}},
         {},
         R"({"itemId":"one","hook":"codex","sessionId":"s1","launchSource":"terminal"})"},
        {"codex", {{"prompt", "korvane-item: x"}, {"session_id", "s1"}}, {}, ""},
        {"codex", {{"prompt", "korvane-item:" + std::string(65, 'a')}, {"session_id", "s1"}}, {}, ""},
        {"codex", {{"prompt", "korvane-item:" + std::string(64, 'a')}, {"session_id", "s1"}}, {}, "64"},
        {"claude",
         {{"prompt", "korvane-item:i"}},
         {{"CLAUDE_CODE_SESSION_ID", "env-s"}},
         R"({"itemId":"i","hook":"claude","sessionId":"env-s","launchSource":"terminal"})"},
        {"codex", {{"prompt", "korvane-item:i"}}, {{"CLAUDE_CODE_SESSION_ID", "env-s"}}, ""},
        {"codex", {{"prompt", "korvane-item:i"}, {"session_id", "a b"}}, {}, ""},
        {"codex", {{"prompt", "korvane-item:i"}, {"session_id", std::string(129, 's')}}, {}, ""},
        {"gemini", {{"prompt", "korvane-item:i"}, {"session_id", "s1"}}, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.dump());
        const std::string text = c.input.dump();
        if (std::string(c.body).empty()) {
            silent(c.kind, text, c.env);
        } else if (std::string(c.body) == "64") {
            // "64" is not a body but a mark for the case with the longest id, where it is enough
            // to find the 64 letters in the body.
            EXPECT_NE(report(c.kind, text, c.env).find(std::string(64, 'a')), std::string::npos);
        } else {
            EXPECT_EQ(report(c.kind, text, c.env), c.body);
        }
    }
}

TEST_F(HookScript, PromptsWithoutTheMarkerCostNothing) {
    // An empty answer means that not even a status file was written: the script left at the first
    // test.
    EXPECT_EQ(silent("claude", input({{"prompt", "hello"}, {"session_id", "s"}})), "");
    // The marker elsewhere in the input passes the fast test, but the prompt decides.
    EXPECT_EQ(silent("claude", input({{"prompt", "hello"}, {"session_id", "s"}, {"note", "korvane-item:x"}})),
              "phase=received\n");
    // Without python3 (here: one that fails as a missing one would), nothing is read, nothing sent.
    fake("python3", "exit 127\n");
    // 127 is what a shell answers for a command it cannot find. The fake stays on PATH until the
    // test ends, so this check has to come last.
    EXPECT_EQ(silent("claude", input({{"prompt", "korvane-item:x"}, {"session_id", "s"}})),
              "phase=received\n");
}

TEST_F(HookScript, WorkingFolderIsSentOnlyWhenSafe) {
    const struct {
        std::string cwd;
        std::string sent;  // the "cwd" member written, or "" when left out
    } cases[] = {
        {"/home/u/my \"quoted\" \\dir", R"(,"cwd":"/home/u/my \"quoted\" \\dir")"},
        {"relative/dir", ""},
        {"/home/u/a\tb", ""},
        {"/home/u/a\u0085b", ""},  // a control character of the second range (NEL)
        {"/home/u/\u00e9t\u00e9", ",\"cwd\":\"/home/u/\u00e9t\u00e9\""},
        {"/" + std::string(1023, 'x'), ",\"cwd\":\"/" + std::string(1023, 'x') + "\""},
        {"/" + std::string(1024, 'x'), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cwd);
        const std::string body =
            report("workbuddy", input({{"prompt", "korvane-item:i"}, {"session_id", "s"}, {"cwd", c.cwd}}));
        // cwd is the last member of the body, so the expected piece can be put right before the
        // closing brace. This kind names itself as the launch source.
        EXPECT_EQ(body, R"({"itemId":"i","hook":"workbuddy","sessionId":"s","launchSource":"workbuddy")" +
                            c.sent + "}");
    }
}

// The limit counts characters, not bytes, whatever the caller's locale: 1,024 characters of two,
// three or four bytes each are sent, one more is not.
TEST_F(HookScript, WorkingFolderLimitCountsCharacters) {
    // The slash counts as well, so a count of 1023 gives 1,024 characters. In bytes that is 2,047
    // for the two-byte letter and 4,093 for the four-byte one, far above a limit that counted
    // bytes.
    const auto repeated = [](const std::string& character, std::size_t count) {
        std::string text = "/";
        for (std::size_t i = 0; i < count; ++i)
            text += character;
        return text;
    };
    // The empty map leaves the script with no locale variable at all, since run() clears the
    // environment; the second sets a UTF-8 locale. Both must count alike.
    const std::map<std::string, std::string> locales[] = {{}, {{"LC_ALL", "C.UTF-8"}}};
    // The last character takes two units in UTF-16, so counting those instead of characters would
    // fail here too.
    for (const std::string character : {"\u00e9", "\u4e2d", "\U0001F600"}) {
        for (const auto& locale : locales) {
            SCOPED_TRACE(character + (locale.empty() ? "" : " " + locale.begin()->second));
            const std::string longest = repeated(character, 1023);
            EXPECT_EQ(
                report("codex", input({{"prompt", "korvane-item:i"}, {"session_id", "s"}, {"cwd", longest}}),
                       locale),
                R"({"itemId":"i","hook":"codex","sessionId":"s","launchSource":"terminal","cwd":")" +
                    longest + "\"}");
            // At 1,025 characters the path disappears and the other members stay as they were.
            EXPECT_EQ(report("codex",
                             input({{"prompt", "korvane-item:i"},
                                    {"session_id", "s"},
                                    {"cwd", repeated(character, 1024)}}),
                             locale),
                      R"({"itemId":"i","hook":"codex","sessionId":"s","launchSource":"terminal"})");
        }
    }
}

TEST_F(HookScript, LaunchSourceOfEachTool) {
    const fs::path desktop_log = m_folder.path() / "desktop.jsonl";
    // The space after the colon is part of the test: the originator must be recognised with it.
    write_file_text(desktop_log, "{\"id\":\"x\",\"originator\": \"Codex Desktop\"}\nrest\n");
    const fs::path cli_log = m_folder.path() / "cli.jsonl";
    // The desktop name appears on the second line only, and the expected source is still
    // "terminal": the originator on the first line decides.
    write_file_text(cli_log, "{\"originator\":\"codex_cli\"}\n{\"originator\":\"Codex Desktop\"}\n");
    // For claude the entry point decides: both desktop values give claude-app, sdk-cli gives
    // terminal and a value such as vscode gives unknown. For codex it is the transcript file, and
    // a relative path to it leaves the source at terminal.
    const struct {
        const char* kind;
        std::map<std::string, std::string> env;
        std::string transcript;
        const char* source;
    } cases[] = {
        {"claude", {{"CLAUDE_CODE_ENTRYPOINT", "claude-desktop"}}, "", "claude-app"},
        {"claude", {{"CLAUDE_CODE_ENTRYPOINT", "claude-desktop-3p"}}, "", "claude-app"},
        {"claude", {{"CLAUDE_CODE_ENTRYPOINT", "sdk-cli"}}, "", "terminal"},
        {"claude", {{"CLAUDE_CODE_ENTRYPOINT", "vscode"}}, "", "unknown"},
        {"codex", {}, desktop_log.string(), "codex-app"},
        {"codex", {}, cli_log.string(), "terminal"},
        {"codex", {}, "desktop.jsonl", "terminal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.transcript);
        const std::string body = report(
            c.kind,
            input({{"prompt", "korvane-item:i"}, {"session_id", "s"}, {"transcript_path", c.transcript}}),
            c.env);
        // The closing quote is part of the search, so a longer value that merely begins with the
        // expected one does not match.
        EXPECT_NE(body.find(std::string("\"launchSource\":\"") + c.source + "\""), std::string::npos) << body;
    }
}

TEST_F(HookScript, SendsOnlyToSafeAddressesWithSafeKeys) {
    const std::string marked = input({{"prompt", "korvane-item:i"}, {"session_id", "s"}});
    // Plain http is accepted for localhost, with a port too. The return value of report() is not
    // needed below, because it checks by itself that the send took place.
    credentials("http://localhost:9000/", kKey);
    report("codex", marked);
    EXPECT_NE(read_file_text(m_home / "curl-args").find("http://localhost:9000/api/ai-handoff/register\n"),
              std::string::npos);
    // Refused are plain http to another host, a host that merely begins with "localhost", an
    // address with a space, a key with a quote, which would end the quoted header in curl's config
    // early, and an empty key.
    const struct {
        const char* api_base;
        const char* key;
    } refused[] = {
        {"http://planner.example", kKey},      {"http://localhost.evil", kKey},
        {"https://planner.example/a b", kKey}, {"https://planner.example", "ak\"x"},
        {"https://planner.example", ""},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(std::string(c.api_base) + " " + c.key);
        credentials(c.api_base, c.key);
        // The script had already noted the prompt when it turned the credentials down, so the
        // status stays at this first phase.
        EXPECT_EQ(silent("codex", marked), "phase=received\n");
    }
    fs::remove(m_home / ".korvane/credentials.json");
    // Without the credentials file the script stops even earlier, before it writes a status file.
    EXPECT_EQ(silent("codex", marked), "");
}

}  // namespace
}  // namespace korvane::integrations::testing
