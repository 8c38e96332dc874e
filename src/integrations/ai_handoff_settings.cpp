/*
 * Builds, recognises, adds and removes the program's hook entries in a tool's settings document,
 * and names the files involved. An entry starts as a quoted shell command wrapped in JSON, and
 * add_own_hook appends it in a group of its own. Later calls find it again by searching the
 * command text for kOwnHookMarker, so that marker has to stay a substring of what hook_script_path
 * yields. Removal rebuilds the list and reports how the positions of entries changed.
 */
#include "integrations/ai_handoff_settings.h"

#include <utility>

#include "integrations/ai_handoff_files.h"
#include "integrations/ai_handoff_text.h"

namespace korvane::integrations {

namespace fs = std::filesystem;

namespace {

bool is_plain_path_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
}

// Quotes text as one POSIX shell word. Inside single quotes nothing can be escaped, so a quote is
// written by closing, adding an escaped quote and reopening: it's becomes 'it'\''s'. Text made
// only of plain characters is returned as it is, and empty text becomes '' so that it still counts
// as a word.
std::string shell_quoted(const std::string& text) {
    bool plain = !text.empty();
    for (char c : text)
        plain = plain && is_plain_path_character(c);
    if (plain) return text;
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

// Matches by substring, so neither the home folder, the quoting nor the trailing kind matters. The
// marker holds only plain characters, so quoting never splits it.
bool is_own_entry(const LexemeJson& entry) {
    const LexemeJson* command = entry.find("command");
    return command != nullptr && command->is_string() &&
           command->text().find(kOwnHookMarker) != std::string::npos;
}

// The group's "hooks" array when the group is an object that has one.
LexemeJson* group_hooks(LexemeJson& group) {
    LexemeJson* hooks = group.find("hooks");
    return hooks != nullptr && hooks->is_array() ? hooks : nullptr;
}

const LexemeJson* group_hooks(const LexemeJson& group) {
    const LexemeJson* hooks = group.find("hooks");
    return hooks != nullptr && hooks->is_array() ? hooks : nullptr;
}

// The prompt-submit array of a settings object, when "hooks" is an object holding one.
LexemeJson* prompt_submit_of(LexemeJson& settings) {
    LexemeJson* hooks = settings.find("hooks");
    if (hooks == nullptr || !hooks->is_object()) return nullptr;
    LexemeJson* list = hooks->find("UserPromptSubmit");
    return list != nullptr && list->is_array() ? list : nullptr;
}

}  // namespace

std::string_view hook_kind_name(HookKind kind) {
    switch (kind) {
        case HookKind::Claude:
            return "claude";
        case HookKind::Codex:
            return "codex";
        case HookKind::Workbuddy:
            return "workbuddy";
    }
    // Reached only for a value outside the enumerators. The switch has no default label, so a
    // compiler can warn when a new kind is not handled.
    return "claude";
}

fs::path tool_settings_path(const fs::path& home, HookKind kind) {
    switch (kind) {
        case HookKind::Claude:
            return home / ".claude" / "settings.json";
        case HookKind::Codex:
            return home / ".codex" / "hooks.json";
        case HookKind::Workbuddy:
            return home / ".workbuddy" / "settings.json";
    }
    return home / ".claude" / "settings.json";
}

fs::path korvane_dir(const fs::path& home) {
    return home / ".korvane";
}

fs::path hooks_dir(const fs::path& home) {
    return korvane_dir(home) / "hooks";
}

fs::path hook_script_path(const fs::path& home) {
    return hooks_dir(home) / "korvane-hook.sh";
}

fs::path credentials_path(const fs::path& home) {
    return korvane_dir(home) / "credentials.json";
}

fs::path codex_config_path(const fs::path& home) {
    return home / ".codex" / "config.toml";
}

std::string hook_command(const fs::path& script, HookKind kind) {
    return shell_quoted(path_text(script)) + " " + std::string(hook_kind_name(kind));
}

LexemeJson hook_entry(const fs::path& script, HookKind kind) {
    LexemeJson entry = LexemeJson::object();
    entry.append_member("type", LexemeJson::string("command"));
    entry.append_member("command", LexemeJson::string(hook_command(script, kind)));
    // The number is given as its text, since LexemeJson keeps number lexemes rather than converted
    // values.
    entry.append_member("timeout", LexemeJson::number("10"));
    if (kind != HookKind::Codex) entry.append_member("async", LexemeJson::boolean(true));
    return entry;
}

Result<LexemeJson> read_tool_settings(std::string_view text) {
    // A blank file counts as having no settings yet; passed to the parser it would be refused as
    // invalid JSON.
    if (trim_unicode_white_space(text).empty()) return LexemeJson::object();
    Result<LexemeJson> parsed = parse_lexeme_json(text);
    if (!parsed) return Err("不是合法的 JSON（" + parsed.error() + "）");
    if (!parsed->is_object()) return Err("顶层不是 JSON 对象");
    return parsed;
}

std::string render_settings_json(const LexemeJson& settings) {
    return render_pretty_json(settings) + "\n";
}

bool contains_own_hook(const LexemeJson& prompt_submit) {
    for (const LexemeJson& group : prompt_submit.items()) {
        const LexemeJson* hooks = group_hooks(group);
        if (hooks == nullptr) continue;
        for (const LexemeJson& entry : hooks->items())
            if (is_own_entry(entry)) return true;
    }
    return false;
}

bool settings_have_own_hook(std::string_view text) {
    Result<LexemeJson> settings = read_tool_settings(text);
    if (!settings) return false;
    const LexemeJson* list = prompt_submit_of(*settings);
    return list != nullptr && contains_own_hook(*list);
}

Result<bool> add_own_hook(LexemeJson& settings, LexemeJson entry) {
    // The search covers all groups, so an entry that the user moved into another group also
    // prevents a second one.
    if (const LexemeJson* list = prompt_submit_of(settings); list != nullptr && contains_own_hook(*list))
        return false;
    LexemeJson* hooks = settings.find("hooks");
    if (hooks == nullptr) hooks = &settings.append_member("hooks", LexemeJson::object());
    // Both failures below leave the document as it was: a member is appended only when it was
    // missing, and a member made here has the right type. An empty document ends as {"hooks":
    // {"UserPromptSubmit": [{"hooks": [entry]}]}}.
    if (!hooks->is_object()) return Err("配置里的 hooks 不是对象");
    LexemeJson* list = hooks->find("UserPromptSubmit");
    if (list == nullptr) list = &hooks->append_member("UserPromptSubmit", LexemeJson::array());
    if (!list->is_array()) return Err("配置里的 hooks.UserPromptSubmit 不是数组");
    LexemeJson group = LexemeJson::object();
    group.append_member("hooks", LexemeJson::array({std::move(entry)}));
    list->items().push_back(std::move(group));
    return true;
}

// Moves the survivors into new vectors and notes each entry whose position changes. With groups
// [own] and [a, b], the first group is dropped, so the moves are {0,0} to none, {1,0} to {0,0} and
// {1,1} to {0,1}.
std::optional<std::vector<HookMove>> remove_own_hooks(LexemeJson& settings) {
    LexemeJson* list = prompt_submit_of(settings);
    if (list == nullptr || !contains_own_hook(*list)) return std::nullopt;

    std::vector<HookMove> moves;
    std::vector<LexemeJson> kept_groups;
    for (std::size_t g = 0; g < list->items().size(); ++g) {
        LexemeJson& group = list->items()[g];
        LexemeJson* hooks = group_hooks(group);
        // A group without a hooks array has no entries to record, but it is kept and still takes
        // up an index.
        if (hooks == nullptr) {
            kept_groups.push_back(std::move(group));
            continue;
        }
        // The index this group gets if it is kept. Groups dropped earlier are not in kept_groups,
        // which is what shifts the later ones down.
        const std::size_t new_group = kept_groups.size();
        std::vector<LexemeJson> kept_entries;
        std::vector<HookMove> group_moves;
        bool removed_any = false;
        for (std::size_t e = 0; e < hooks->items().size(); ++e) {
            LexemeJson& entry = hooks->items()[e];
            if (is_own_entry(entry)) {
                removed_any = true;
                group_moves.push_back(HookMove{{g, e}, std::nullopt});
                continue;
            }
            const HookPosition to{new_group, kept_entries.size()};
            // Entries that stay where they were are not reported, so a group ahead of the first
            // removal adds no moves.
            if (!(to == HookPosition{g, e})) group_moves.push_back(HookMove{{g, e}, to});
            kept_entries.push_back(std::move(entry));
        }
        moves.insert(moves.end(), group_moves.begin(), group_moves.end());
        // Only a group emptied by this removal is dropped; one whose hooks array was already empty
        // remains.
        if (removed_any && kept_entries.empty()) continue;
        // This has to come before the group is moved, because hooks points into it.
        hooks->items() = std::move(kept_entries);
        kept_groups.push_back(std::move(group));
    }
    list->items() = std::move(kept_groups);

    if (list->items().empty()) {
        // Not null here: prompt_submit_of found the list inside this object.
        LexemeJson* hooks = settings.find("hooks");
        hooks->erase_member("UserPromptSubmit");
        if (hooks->members().empty()) settings.erase_member("hooks");
    }
    return moves;
}

}  // namespace korvane::integrations
