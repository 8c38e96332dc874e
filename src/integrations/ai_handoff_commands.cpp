/*
 * Carries out the page commands that install, remove and report the tools' hooks, open tool links
 * and name this device. Each command first checks the address of the calling page, and those that
 * need them then resolve the hook names and the home folder, so a refused call ends before any
 * file work. Install, uninstall and local status then hold one process-wide lock while they work
 * on files. register_ai_handoff_commands ties the functions to their command names and argument
 * names; failures travel back as Result values, or through a callback when a link is opened.
 */
#include "integrations/ai_handoff_commands.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "base/input_limits.h"
#include "base/unique_fd.h"
#include "base/url.h"
#include "base/utf8.h"
#include "commands/command.h"
#include "commands/command_table.h"
#include "desktop/page_urls.h"
#include "integrations/ai_handoff_credentials.h"
#include "integrations/ai_handoff_files.h"
#include "integrations/ai_handoff_install.h"
#include "integrations/ai_handoff_text.h"

// POSIX has the program declare this itself. It is handed to posix_spawnp so that the child gets
// this process's environment.
extern char** environ;

namespace korvane::integrations {

namespace fs = std::filesystem;

namespace {

// The file work of every command runs under this lock: the temporary names hold only the process id,
// and an install must not read a settings file that another call is half-way through replacing.
std::mutex& file_work_lock() {
    // The mutex is not recursive: code that runs under it must not call a command that takes it
    // again, or the thread would wait for itself.
    static std::mutex lock;
    return lock;
}

// The link schemes of the tools, tested in this order.
constexpr std::array<std::string_view, 4> kToolLinkPrefixes = {"claude://", "claude-cli://", "codex://",
                                                               "workbuddy://"};

// At most this much of a program's output is read; a host name is far shorter.
constexpr std::size_t kMaxProgramOutput = 4096;
// A program that has not finished by then is stopped, so a stuck one never holds up the caller.
constexpr int kProgramTimeoutMs = 3000;

// The standard output of `program` (searched on PATH, no shell, no arguments), or none when it cannot
// be started, does not end in time or ends with another code than 0.
std::optional<std::string> run_program(const std::string& program) {
    int pipe_fds[2];
    // With O_CLOEXEC neither pipe end leaks into the started program, or into one that another
    // thread starts meanwhile. The dup2 action below makes a copy on standard output without that
    // flag, and this copy survives the exec.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
    UniqueFd read_end(pipe_fds[0]);
    UniqueFd write_end(pipe_fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    const int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
    // The parent's own write end is closed next, before reading: while it stayed open, read would
    // never report the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    (void)write_end.close();
    if (spawned != 0) return std::nullopt;

    std::string output;
    bool complete = false;
    bool too_long = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProgramTimeoutMs);
    while (true) {
        // Worked out anew on each pass against one fixed deadline, so interrupted calls and output
        // that trickles in do not extend the time for reading. The steady clock is not affected by
        // changes of the system time.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        if (left <= 0) break;
        pollfd ready{read_end.get(), POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left));
        if (polled < 0 && errno == EINTR) continue;
        // 0 is the timeout and a negative value a failed poll; both leave `complete` false, so the
        // program is killed below.
        if (polled <= 0) break;
        char buffer[512];
        const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A read of 0 means that no write end is open any more, so the output is whole; a
            // negative value is a read error.
            complete = n == 0;
            break;
        }
        // Exactly 4096 bytes still pass. With 4000 held, a read of 200 would make 4200, so the
        // output is given up rather than cut short.
        if (output.size() + static_cast<std::size_t>(n) > kMaxProgramOutput) {
            too_long = true;
            break;
        }
        output.append(buffer, static_cast<std::size_t>(n));
    }
    (void)read_end.close();
    // Sent before waitpid, because reaping the child frees its process id for reuse.
    if (!complete) ::kill(pid, SIGKILL);
    int status = 0;
    // Reaps the child in every case, killed or not, so that no zombie stays behind; a signal that
    // interrupts the wait only repeats it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!complete || too_long || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return output;
}

// Its caller holds the file work lock. The values fill HookFlags by position, so their order must
// follow the order of its fields.
HookFlags hook_flags(const fs::path& home) {
    return HookFlags{tool_has_own_hook(home, HookKind::Claude), tool_has_own_hook(home, HookKind::Codex),
                     tool_has_own_hook(home, HookKind::Workbuddy)};
}

std::optional<std::string> non_empty(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
}

// The prefix of the tool link `url` that the calling page may open, or the refusal.
Result<std::string> tool_link_prefix(const fw::Webview& webview, const std::string& url) {
    TRY(check_handoff_caller(webview));
    if (has_white_space_or_control(url)) return Err(kToolLinkRefused);
    std::string_view prefix;
    for (std::string_view candidate : kToolLinkPrefixes) {
        if (url.starts_with(candidate)) {
            prefix = candidate;
            break;
        }
    }
    if (prefix.empty()) return Err(kToolLinkRefused);
    Result<Url> parsed = Url::parse(url);
    if (!parsed || parsed->scheme() + "://" != prefix) return Err(kToolLinkRefused);
    return std::string(prefix);
}

}  // namespace

void to_json(Json& json, const HandoffLocalStatus& status) {
    json = Json::object();
    // An absent id or name still gets its key, holding a default-made Json, so the page finds the
    // same keys in each answer.
    json["deviceId"] = status.device_id ? Json(*status.device_id) : Json();
    json["deviceName"] = status.device_name ? Json(*status.device_name) : Json();
    Json hooks = Json::object();
    hooks["claude"] = status.hooks.claude;
    hooks["codex"] = status.hooks.codex;
    hooks["workbuddy"] = status.hooks.workbuddy;
    json["hooks"] = std::move(hooks);
}

void to_json(Json& json, const HandoffProbeResult& probe) {
    json = Json::object();
    json["claudeApp"] = probe.claude_app;
    json["claudeCli"] = probe.claude_cli;
    json["codex"] = probe.codex;
    json["workbuddy"] = probe.workbuddy;
}

Result<void> check_handoff_caller(const fw::Webview& webview) {
    Result<Url> page = webview.url();
    if (!page) return Err("读不到调用页地址：" + page.error());
    if (!desktop::is_trusted_page_url_or_loopback(*page)) return Err(kHandoffCallerDenied);
    return {};
}

// One unknown name fails the whole list, and so does an empty list. Repeats collapse to their
// first place: names a, b, a give the kinds a, b.
Result<std::vector<HookKind>> parse_hook_kinds(const std::vector<std::string>& hooks) {
    std::vector<HookKind> kinds;
    for (const std::string& text : hooks) {
        const HookKind* found = nullptr;
        for (const HookKind& kind : kHookKinds)
            if (hook_kind_name(kind) == text) found = &kind;
        if (found == nullptr) return Err("不认识的 hook 种类：" + clip_quoted_input(text));
        if (std::find(kinds.begin(), kinds.end(), *found) == kinds.end()) kinds.push_back(*found);
    }
    if (kinds.empty()) return Err(kNoHookChosen);
    return kinds;
}

Result<fs::path> home_dir(const fw::App& app) {
    Result<fs::path> home = app.path().home_dir();
    if (!home) return Err(kHomeUnknown);
    return home;
}

// Never fails: a program that cannot be run, output that is not UTF-8 and output that is blank all
// give the default name. Trimming removes the line end, so "studio\n" becomes "studio".
std::string local_device_name(const std::string& program) {
    std::optional<std::string> output = run_program(program);
    if (!output || !is_valid_utf8(*output)) return kDefaultDeviceName;
    const std::string_view name = trim_unicode_white_space(*output);
    if (name.empty()) return kDefaultDeviceName;
    return std::string(name);
}

// `done` gets a refusal at once, before anything is opened, or else the opener's outcome. The
// callback holds its own copies of `done` and the prefix, so it does not depend on this call's
// locals, and its message names the prefix, not the whole link.
void ai_handoff_open(const fw::Webview& webview, const std::string& url, fw::OpenDone done) {
    Result<std::string> prefix = tool_link_prefix(webview, url);
    if (!prefix) return done(Err(prefix.error()));
    // The opener hands the text to the system's handler of its scheme as it is: no shell sees it.
    webview.app().open_url(
        url,
        [done, prefix = *prefix](Result<void> opened) {
            if (!opened)
                return done(Err("打开 " + prefix + " 链接失败：" + clip_quoted_input(opened.error())));
            done({});
        },
        webview.window());
}

Result<HandoffLocalStatus> ai_handoff_local_status(const fw::Webview& webview) {
    TRY(check_handoff_caller(webview));
    const fs::path home = TRY(home_dir(webview.app()));
    std::lock_guard lock(file_work_lock());
    HandoffLocalStatus status;
    // Without a stored device the id and name stay empty and the call still succeeds; an empty
    // stored text is reported as absent too.
    if (std::optional<StoredDevice> stored = read_stored_device(credentials_path(home))) {
        status.device_id = non_empty(stored->device_id);
        status.device_name = non_empty(stored->device_name);
    }
    status.hooks = hook_flags(home);
    return status;
}

Result<std::vector<std::string>> ai_handoff_plan_install(const fw::Webview& webview,
                                                         const std::vector<std::string>& hooks) {
    TRY(check_handoff_caller(webview));
    const std::vector<HookKind> kinds = TRY(parse_hook_kinds(hooks));
    const fs::path home = TRY(home_dir(webview.app()));
    std::vector<std::string> paths;
    // One settings path per chosen kind, in the order of the request, then the script and the
    // credentials: two kinds give four paths.
    for (HookKind kind : kinds)
        paths.push_back(path_text(tool_settings_path(home, kind)));
    paths.push_back(path_text(hook_script_path(home)));
    paths.push_back(path_text(credentials_path(home)));
    return paths;
}

Result<void> ai_handoff_install(const fw::Webview& webview, const std::vector<std::string>& hooks,
                                const std::string& device_id, const std::string& device_name,
                                const std::string& device_key, const std::string& api_base) {
    TRY(check_handoff_caller(webview));
    const std::vector<HookKind> kinds = TRY(parse_hook_kinds(hooks));
    const fw::App app = webview.app();
    const fs::path home = TRY(home_dir(app));
    // Taken once for both steps, so no other install or uninstall can come between settling the
    // credentials and writing the hooks that go with them. When settling fails, install_hooks does
    // not run.
    std::lock_guard lock(file_work_lock());
    const HandoffCredentials credentials =
        TRY(settle_install_credentials(credentials_path(home), api_base, device_id, device_name, device_key));
    return install_hooks(kinds, home, credentials, app.clock().wall_now());
}

Result<void> ai_handoff_uninstall(const fw::Webview& webview, const std::vector<std::string>& hooks,
                                  bool remove_key) {
    TRY(check_handoff_caller(webview));
    // An empty list is refused here as well, so remove_key has no effect without at least one hook
    // kind.
    const std::vector<HookKind> kinds = TRY(parse_hook_kinds(hooks));
    const fw::App app = webview.app();
    const fs::path home = TRY(home_dir(app));
    std::lock_guard lock(file_work_lock());
    return uninstall_hooks(kinds, home, remove_key, app.clock().wall_now());
}

Result<std::string> ai_handoff_device_name(const fw::Webview& webview) {
    TRY(check_handoff_caller(webview));
    // Runs without the file work lock, so a slow program does not hold back a command that waits
    // for that lock.
    return local_device_name();
}

Result<HandoffProbeResult> ai_handoff_probe_apps(const fw::Webview& webview) {
    TRY(check_handoff_caller(webview));
    // The caller check comes first, so a refused page gets that refusal and any other page gets
    // this fixed answer.
    return Err(kProbeUnsupported);
}

Result<void> ai_handoff_machine_id(const fw::Webview& webview) {
    TRY(check_handoff_caller(webview));
    return {};
}

void register_ai_handoff_commands(commands::CommandTable& table) {
    using namespace commands::param;
    using commands::handler;
    using commands::Runs;
    table.add("ai_handoff_open", Runs::Sync,
              handler<Webview, Text<"url">, Later<void>>(
                  [](const fw::Webview& webview, const std::string& url,
                     commands::LaterAnswer<void> answer) -> commands::AnsweredLater<void> {
                      // The empty return only ends the handler. The result reaches the page
                      // through `answer`, captured by value because it may be sent after this
                      // lambda has returned.
                      ai_handoff_open(webview, url, [answer](Result<void> opened) { answer.send(opened); });
                      return {};
                  }));
    // The names must stand in the order of the function's parameters. Four of them are plain
    // texts, so swapping two would still compile and pass the values to the wrong parameters.
    table.add("ai_handoff_install", Runs::Sync,
              handler<Webview, TextList<"hooks">, Text<"deviceId">, Text<"deviceName">, Text<"deviceKey">,
                      Text<"apiBase">>(ai_handoff_install));
    table.add("ai_handoff_uninstall", Runs::Sync,
              handler<Webview, TextList<"hooks">, Bool<"removeKey">>(ai_handoff_uninstall));
    table.add("ai_handoff_plan_install", Runs::Sync,
              handler<Webview, TextList<"hooks">>(ai_handoff_plan_install));
    table.add("ai_handoff_local_status", Runs::Sync, handler<Webview>(ai_handoff_local_status));
    table.add("ai_handoff_device_name", Runs::Sync, handler<Webview>(ai_handoff_device_name));
    table.add("ai_handoff_probe_apps", Runs::Sync, handler<Webview>(ai_handoff_probe_apps));
    table.add("ai_handoff_machine_id", Runs::Sync, handler<Webview>(ai_handoff_machine_id));
}

}  // namespace korvane::integrations
