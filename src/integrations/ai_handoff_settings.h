// Where the AI-tool hook files live under the home folder, and the edits of the tools' JSON settings
// documents: the hook entry an install appends to the prompt-submit list, how the program recognises
// its own entries, and their removal with the record of every entry that moved, which Codex's trust
// tables follow (ai_handoff_codex_trust.h).
//
// Each tool keeps {"hooks": {"UserPromptSubmit": [group, ...]}}, a group being {"hooks": [entry, ...]}
// with any other members; an entry is the program's own when its "command" text contains
// "/.korvane/hooks/korvane-hook.sh". The user's members, groups and entries are kept in their order
// and with their number lexemes. Pure functions over documents and paths; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "integrations/lexeme_json.h"

namespace korvane::integrations {

// The tool a hook serves, in this fixed order.
enum class HookKind { Claude, Codex, Workbuddy };
inline constexpr std::array<HookKind, 3> kHookKinds = {HookKind::Claude, HookKind::Codex,
                                                       HookKind::Workbuddy};

// "claude", "codex", "workbuddy": the text the pages send and the hook script's argument.
std::string_view hook_kind_name(HookKind kind);

inline constexpr std::string_view kOwnHookMarker = "/.korvane/hooks/korvane-hook.sh";

// The settings file of a tool: "~/.claude/settings.json", "~/.codex/hooks.json",
// "~/.workbuddy/settings.json".
std::filesystem::path tool_settings_path(const std::filesystem::path& home, HookKind kind);
// "~/.korvane/hooks" and the script in it, "korvane-hook.sh".
std::filesystem::path hooks_dir(const std::filesystem::path& home);
std::filesystem::path hook_script_path(const std::filesystem::path& home);
// "~/.korvane" and "~/.korvane/credentials.json".
std::filesystem::path korvane_dir(const std::filesystem::path& home);
std::filesystem::path credentials_path(const std::filesystem::path& home);
// Codex's own configuration, "~/.codex/config.toml", which holds its hook trust tables.
std::filesystem::path codex_config_path(const std::filesystem::path& home);

// The command a tool runs: the script path (in single quotes unless every character is an ASCII
// letter or digit or one of "+-./:_", a single quote inside written as '\'') then " " and the kind.
std::string hook_command(const std::filesystem::path& script, HookKind kind);

// {"type": "command", "command": ..., "timeout": 10} and, except for Codex, "async": true.
LexemeJson hook_entry(const std::filesystem::path& script, HookKind kind);

// The settings object of a file's text: white space only (Unicode) is an empty object; otherwise
// "不是合法的 JSON（" + reason + "）" or "顶层不是 JSON 对象".
Result<LexemeJson> read_tool_settings(std::string_view text);

// The two-space layout and a final line feed.
std::string render_settings_json(const LexemeJson& settings);

// Whether a group of the prompt-submit array holds an own entry (other shapes are skipped).
bool contains_own_hook(const LexemeJson& prompt_submit);
// False for text that is not a settings object or has no prompt-submit array; else the above.
bool settings_have_own_hook(std::string_view text);

// Install: appends {"hooks": [entry]} to the prompt-submit list, making "hooks" and
// "UserPromptSubmit" when missing. Answers false (document unchanged) when an own entry is there
// already. Fails with "配置里的 hooks 不是对象" or "配置里的 hooks.UserPromptSubmit 不是数组".
Result<bool> add_own_hook(LexemeJson& settings, LexemeJson entry);

// A position in the prompt-submit list: group index and entry index, from 0.
struct HookPosition {
    std::size_t group = 0;
    std::size_t entry = 0;
    bool operator==(const HookPosition&) const = default;
};

// An entry that an uninstall removed (no new position) or that moved.
struct HookMove {
    HookPosition from;
    std::optional<HookPosition> to;
    bool operator==(const HookMove&) const = default;
};

// Uninstall: removes every own entry, drops a group that thereby became empty, then an empty
// "UserPromptSubmit" and an empty "hooks". Answers the moves in list order, or none when there was
// nothing to do (the document is then unchanged).
std::optional<std::vector<HookMove>> remove_own_hooks(LexemeJson& settings);

}  // namespace korvane::integrations
