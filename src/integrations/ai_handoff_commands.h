// The eight `ai_handoff_*` commands that let the planner's pages connect this computer's AI coding
// tools (Claude, Codex, WorkBuddy) to the service: install and uninstall the prompt hook, tell which
// files an install touches, report what is installed, name this computer, open a tool through its
// own link scheme, and the two answers this platform cannot give (tool detection, a machine id).
//
// Every command first runs the AI-tool caller check (the app's own pages, the service's public pages,
// pages on a loopback host). The home folder is the HOME of the application's environment only.
// The commands keep nothing in memory between calls; their file work runs under one process-wide
// lock, so two calls never interleave their reads, backups and replacements.
//
// Threads: synchronous commands, on the thread that delivers IPC (main); the opening of a tool is
// answered once its launch, which runs off the main thread, is over. Programs are started without a
// shell: the opener gets the link as it is, "hostname" runs with no arguments.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "commands/fwd.h"
#include "framework/app.h"
#include "framework/ipc.h"
#include "integrations/ai_handoff_settings.h"

namespace korvane::integrations {

inline constexpr const char* kHandoffCallerDenied = "只有 Korvane 自己的页面可以调用这个命令";
inline constexpr const char* kProbeUnsupported = "当前系统暂不支持检测 AI 工具";
inline constexpr const char* kToolLinkRefused = "只能打开 Claude、Claude Code、Codex、WorkBuddy 的链接";
inline constexpr const char* kNoHookChosen = "没有选择要连接的工具";
inline constexpr const char* kHomeUnknown = "找不到当前用户的主目录";
inline constexpr const char* kDefaultDeviceName = "Mac";

// Whether each tool holds an own hook entry.
struct HookFlags {
    bool claude = false;
    bool codex = false;
    bool workbuddy = false;
};

struct HandoffLocalStatus {
    std::optional<std::string> device_id;
    std::optional<std::string> device_name;
    HookFlags hooks;
};
void to_json(Json& json, const HandoffLocalStatus& status);
constexpr std::string_view typescript_type(std::type_identity<HandoffLocalStatus>) {
    return "{ deviceId: string | null; deviceName: string | null; hooks: { claude: boolean; codex: boolean; "
           "workbuddy: boolean } }";
}

// What tool detection would answer; this platform never produces it.
struct HandoffProbeResult {
    bool claude_app = false;
    bool claude_cli = false;
    bool codex = false;
    bool workbuddy = false;
};
void to_json(Json& json, const HandoffProbeResult& probe);
constexpr std::string_view typescript_type(std::type_identity<HandoffProbeResult>) {
    return "{ claudeApp: boolean; claudeCli: boolean; codex: boolean; workbuddy: boolean }";
}

// Fails with "读不到调用页地址：" + error or kHandoffCallerDenied.
Result<void> check_handoff_caller(const fw::Webview& webview);

// The kinds in array order without repeats; "不认识的 hook 种类：" + text for any other text,
// kNoHookChosen for an empty list.
Result<std::vector<HookKind>> parse_hook_kinds(const std::vector<std::string>& hooks);

// HOME of the application's environment: set, not empty and absolute; else kHomeUnknown.
Result<std::filesystem::path> home_dir(const fw::App& app);

// The trimmed standard output of `program` run with no arguments, when it starts, exits with 0 within
// a few seconds and prints non-empty UTF-8; kDefaultDeviceName otherwise.
std::string local_device_name(const std::string& program = "hostname");

// Answers `done` once the tool's handler has been started for the calling page (App::open_url), on
// any thread.
void ai_handoff_open(const fw::Webview& webview, const std::string& url, fw::OpenDone done);
Result<HandoffLocalStatus> ai_handoff_local_status(const fw::Webview& webview);
Result<std::vector<std::string>> ai_handoff_plan_install(const fw::Webview& webview,
                                                         const std::vector<std::string>& hooks);
Result<void> ai_handoff_install(const fw::Webview& webview, const std::vector<std::string>& hooks,
                                const std::string& device_id, const std::string& device_name,
                                const std::string& device_key, const std::string& api_base);
Result<void> ai_handoff_uninstall(const fw::Webview& webview, const std::vector<std::string>& hooks,
                                  bool remove_key);
Result<std::string> ai_handoff_device_name(const fw::Webview& webview);
Result<HandoffProbeResult> ai_handoff_probe_apps(const fw::Webview& webview);
Result<void> ai_handoff_machine_id(const fw::Webview& webview);

void register_ai_handoff_commands(commands::CommandTable& table);

}  // namespace korvane::integrations
