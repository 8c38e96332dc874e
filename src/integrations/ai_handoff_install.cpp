/*
 * Sets up and takes down the hooks on disk in two phases. Planning reads each tool's settings,
 * edits the parsed document in memory and collects pending writes, so an error there returns
 * before any file is touched. The collected batch then goes to backup_and_write in one call.
 * Install puts the script and credentials in place before the settings that refer to them, while
 * uninstall rewrites the settings first and deletes those files afterwards.
 */
#include "integrations/ai_handoff_install.h"

#include <unistd.h>

#include <optional>
#include <string>

#include "integrations/ai_handoff_codex_trust.h"
#include "integrations/ai_handoff_files.h"
#include "integrations/hook_script.h"

namespace korvane::integrations {

namespace fs = std::filesystem;

namespace {

// A settings file's refusal: the path, the reason and the promise that nothing changed.
Unexpected<std::string> unchanged(const fs::path& path, const std::string& reason) {
    return Err(path_text(path) + "：" + reason + "，未做任何修改");
}

// The settings file of a kind as read for a change: its real path, its text (none: missing) and its
// document.
struct ReadSettings {
    fs::path path;
    std::optional<std::string> original;
    LexemeJson document;
};

Result<ReadSettings> read_settings_for_change(const fs::path& home, HookKind kind) {
    ReadSettings settings;
    settings.path = resolve_real_path(tool_settings_path(home, kind));
    settings.original = TRY(read_text_file(settings.path));
    // A missing file is read as empty text and so becomes an empty object, which lets install
    // create it. The original stays without a value, so uninstall can still tell a missing file
    // from a blank one.
    Result<LexemeJson> document = read_tool_settings(settings.original.value_or(std::string()));
    if (!document) return unchanged(settings.path, document.error());
    settings.document = std::move(*document);
    return settings;
}

Result<std::optional<PendingSettingsWrite>> plan_codex_trust(const fs::path& home,
                                                             const std::vector<HookMove>& moves) {
    const fs::path path = resolve_real_path(codex_config_path(home));
    const std::optional<std::string> config = TRY(read_text_file(path));
    if (!config) return std::optional<PendingSettingsWrite>();
    Result<std::optional<std::string>> rewritten =
        rewrite_trust_tables_checked(*config, path_text(tool_settings_path(home, HookKind::Codex)), moves);
    if (!rewritten) return unchanged(path, rewritten.error());
    if (!*rewritten) return std::optional<PendingSettingsWrite>();
    return std::optional<PendingSettingsWrite>(PendingSettingsWrite{path, std::move(**rewritten), config});
}

}  // namespace

bool tool_has_own_hook(const fs::path& home, HookKind kind) {
    Result<std::optional<std::string>> text = read_text_file(tool_settings_path(home, kind));
    return text && *text && settings_have_own_hook(**text);
}

Result<void> install_hooks(const std::vector<HookKind>& kinds, const fs::path& home,
                           const HandoffCredentials& credentials, std::chrono::system_clock::time_point now) {
    const fs::path script = hook_script_path(home);
    std::vector<PendingSettingsWrite> writes;
    for (HookKind kind : kinds) {
        ReadSettings settings = TRY(read_settings_for_change(home, kind));
        Result<bool> added = add_own_hook(settings.document, hook_entry(script, kind));
        if (!added) return unchanged(settings.path, added.error());
        // This tool already has an entry, so its file stays out of the batch. The script and
        // credentials below are still written, even when the batch ends up empty.
        if (!*added) continue;
        writes.push_back(PendingSettingsWrite{settings.path, render_settings_json(settings.document),
                                              std::move(settings.original)});
    }
    TRY(create_dir_reporting(korvane_dir(home)));
    TRY(create_dir_reporting(hooks_dir(home)));
    TRY(write_file_atomic(script, hook_script_text(), FileMode::fixed(kHookScriptMode)));
    TRY(write_file_atomic(credentials_path(home), render_credentials(credentials),
                          FileMode::fixed(kCredentialsMode)));
    return backup_and_write(writes, now);
}

Result<void> uninstall_hooks(const std::vector<HookKind>& kinds, const fs::path& home, bool remove_key,
                             std::chrono::system_clock::time_point now) {
    std::vector<PendingSettingsWrite> writes;
    for (HookKind kind : kinds) {
        ReadSettings settings = TRY(read_settings_for_change(home, kind));
        if (!settings.original) continue;
        std::optional<std::vector<HookMove>> moves = remove_own_hooks(settings.document);
        if (!moves) continue;
        writes.push_back(PendingSettingsWrite{settings.path, render_settings_json(settings.document),
                                              std::move(settings.original)});
        if (kind == HookKind::Codex) {
            // Removing an entry shifts the positions of those after it, so the trust tables need
            // these moves. Their rewrite joins the same batch, which ties the hooks file and the
            // config to one outcome.
            std::optional<PendingSettingsWrite> trust = TRY(plan_codex_trust(home, *moves));
            if (trust) writes.push_back(std::move(*trust));
        }
    }
    TRY(backup_and_write(writes, now));
    if (!remove_key) return {};

    // Reached only once the settings batch has succeeded; a failed batch returns above with the
    // credentials still in place.
    TRY(remove_file_reporting(credentials_path(home)));
    // Checks all known kinds, not just those passed in: removing Claude alone while Codex still
    // has an entry keeps the script, because that entry runs it.
    for (HookKind kind : kHookKinds)
        if (tool_has_own_hook(home, kind)) return {};
    TRY(remove_file_reporting(hook_script_path(home)));
    // Folders that still hold something (the script's status files) stay.
    ::rmdir(hooks_dir(home).c_str());
    ::rmdir(korvane_dir(home).c_str());
    return {};
}

}  // namespace korvane::integrations
