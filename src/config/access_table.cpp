/*
 * Expands the capability sets into a map from command key to the contexts that may call it, and
 * answers access questions from that map. A set's URL patterns and local flag become contexts, and
 * each permission it names is looked up in the manifest and attaches those contexts to its
 * commands. The resolved table is a function-local static shared by the access check and the
 * page-emit policy, which read the webview's labels and URL afresh on every call. Whatever is not
 * matched, including a page whose URL could not be read, is refused.
 */
#include "config/access_table.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/glob.h"
#include "desktop/page_urls.h"
#include "framework/window.h"
#include "korvane/build_config.h"

namespace korvane::config {
namespace {

// One manifest row. The views point at string literals, so they stay valid for the whole run; a
// row built from temporary strings would dangle.
struct Permission {
    std::string_view id;
    std::string_view plugin;
    std::vector<std::string_view> commands;
};

// The framework's and plugins' permissions that the capability sets name. A namespace's default set
// stands for the commands listed with it; "allow-<command>" for that one command.
const std::vector<Permission>& permission_manifest() {
    // Ids must be unique, since resolve takes the first row that matches. Command names may repeat
    // across plugins, as `is_enabled` does for window and menu, because the plugin name is part of
    // the key.
    static const std::vector<Permission> manifest = {
        {"core:path:default",
         "path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
          "resolve_directory"}},
        {"core:event:default", "event", {"emit", "emit_to", "listen", "unlisten"}},
        {"core:window:default",
         "window",
         {"available_monitors",
          "current_monitor",
          "cursor_position",
          "get_all_windows",
          "inner_position",
          "inner_size",
          "internal_toggle_maximize",
          "is_always_on_top",
          "is_closable",
          "is_decorated",
          "is_enabled",
          "is_focused",
          "is_fullscreen",
          "is_maximizable",
          "is_maximized",
          "is_minimizable",
          "is_minimized",
          "is_resizable",
          "is_visible",
          "monitor_from_point",
          "outer_position",
          "outer_size",
          "primary_monitor",
          "scale_factor",
          "theme",
          "title"}},
        {"core:webview:default",
         "webview",
         {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"core:app:default",
         "app",
         {"bundle_type", "framework_version", "identifier", "name", "register_listener", "remove_listener",
          "version"}},
        {"core:image:default", "image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"core:resources:default", "resources", {"close"}},
        {"core:menu:default",
         "menu",
         {"append",
          "create_default",
          "get",
          "insert",
          "is_checked",
          "is_enabled",
          "items",
          "new",
          "popup",
          "prepend",
          "remove",
          "remove_at",
          "set_accelerator",
          "set_as_app_menu",
          "set_as_help_menu_for_nsapp",
          "set_as_window_menu",
          "set_as_windows_menu_for_nsapp",
          "set_checked",
          "set_enabled",
          "set_icon",
          "set_text",
          "text"}},
        {"core:tray:default",
         "tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
          "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"core:window:allow-hide", "window", {"hide"}},
        {"core:window:allow-start-dragging", "window", {"start_dragging"}},
        {"clipboard-manager:allow-read-text", "clipboard-manager", {"read_text"}},
        {"clipboard-manager:allow-read-image", "clipboard-manager", {"read_image"}},
        {"opener:default", "opener", {"open_url", "reveal_item_in_dir"}},
        {"process:allow-restart", "process", {"restart"}},
        {"updater:default", "updater", {"check", "download", "download_and_install", "install"}},
    };
    return manifest;
}

// The core's default set: its nine namespaces' default sets.
const std::vector<std::string> kCoreDefault = {
    "core:path:default",      "core:event:default", "core:window:default",
    "core:webview:default",   "core:app:default",   "core:image:default",
    "core:resources:default", "core:menu:default",  "core:tray:default",
};

std::vector<std::string> service_web_origins() {
    return {std::string("https://") + build_config::kServiceHost,
            std::string("https://") + build_config::kServiceWwwHost,
            std::string("https://") + build_config::kSecondWebDomain,
            std::string("https://") + build_config::kSecondWebWwwHost};
}

std::vector<std::string> on_service_origins(std::string_view path) {
    std::vector<std::string> patterns;
    for (const std::string& origin : service_web_origins())
        patterns.push_back(origin + std::string(path));
    return patterns;
}

// Appends without removing duplicates. A permission listed twice would only repeat contexts under
// its keys, which changes no answer because one match is enough.
std::vector<std::string> with_core_default(std::vector<std::string> extra) {
    std::vector<std::string> permissions = kCoreDefault;
    permissions.insert(permissions.end(), extra.begin(), extra.end());
    return permissions;
}

// One matching label of either kind is enough. The contexts made by resolve leave `webviews`
// empty, so for them the window label alone decides.
bool window_matches(const AccessContext& context, std::string_view window, std::string_view webview) {
    for (const std::string& pattern : context.windows) {
        if (glob_match(pattern, window)) return true;
    }
    for (const std::string& pattern : context.webviews) {
        if (glob_match(pattern, webview)) return true;
    }
    return false;
}

bool page_matches(const AccessContext& context, const Result<Url>& page) {
    // Must stay ahead of the dereferences below, which need a readable URL.
    if (!page) return false;
    // The local origin is decided from the page's own URL: a window's label says nothing about what
    // it shows now.
    if (context.local) return desktop::is_local_app_page(*page) && !page->has_credentials();
    // A context that is neither local nor has a pattern covers no page.
    return context.remote && context.remote->matches(*page);
}

// Event names that only the desktop shell sends to its pages.
bool is_native_only_event(std::string_view event) {
    static constexpr std::array<std::string_view, 3> kNames = {
        "quick-add:shown", "korvane:notification-click", "korvane:app-intent-pending"};
    // These are whole namespaces: any name starting with "menu:" is reserved, while the names in
    // kNames must match exactly.
    if (event.starts_with("desktop:") || event.starts_with("menu:")) return true;
    return std::find(kNames.begin(), kNames.end(), event) != kNames.end();
}

constexpr std::string_view kLocalThingUpsert = "korvane:local-thing-upsert";

}  // namespace

const std::vector<CapabilitySet>& capability_sets() {
    static const std::vector<CapabilitySet> sets = [] {
        std::vector<CapabilitySet> all;
        // The fields are given in the order of CapabilitySet: name, window labels, local flag,
        // remote URL patterns, permissions. The set's name is also used by page_may_emit, so
        // renaming it here alone would make that rule refuse every upsert event.
        all.push_back(
            {"default",
             {"main", "quick-add", "tray"},
             true,
             on_service_origins("/*"),
             with_core_default({"clipboard-manager:allow-read-text", "clipboard-manager:allow-read-image",
                                "opener:default", "process:allow-restart", "updater:default",
                                "core:window:allow-hide", "core:window:allow-start-dragging"})});
        // Five patterns in all: the migration path on the four service origins, and any path under
        // the migration scheme's localhost.
        std::vector<std::string> migration = on_service_origins("/desktop-migration");
        migration.push_back(std::string(desktop::kMigrationScheme) + "://localhost/*");
        all.push_back({"offline-migration",
                       {"offline-migration-control", "offline-migration-source", "offline-migration-target"},
                       true,
                       std::move(migration),
                       kCoreDefault});
        all.push_back(
            {"desktop-login", {"desktop-login"}, true, on_service_origins("/desktop-login*"), kCoreDefault});
        return all;
    }();
    return sets;
}

Result<AccessTable> AccessTable::resolve(const std::vector<CapabilitySet>& sets) {
    // Sorts pointers, so the caller's list keeps its order and no set is copied; they are used
    // only within this call, while `sets` is alive.
    std::vector<const CapabilitySet*> ordered;
    for (const CapabilitySet& set : sets)
        ordered.push_back(&set);
    // For the sets above the order becomes "default", "desktop-login", "offline-migration". Being
    // stable, the sort keeps sets of equal name in the order given.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const CapabilitySet* a, const CapabilitySet* b) { return a->name < b->name; });

    AccessTable table;
    // Both lists exist from the start, so the scope has the same shape even when no set names the
    // opener.
    table.m_opener_scope = Json{{"allow", Json::array()}, {"deny", Json::array()}};
    for (const CapabilitySet* set : ordered) {
        // Built once per set and then copied under each of its commands. The "default" set yields
        // five contexts: four remote ones and the local one.
        std::vector<AccessContext> contexts;
        for (const std::string& text : set->remote_urls) {
            auto pattern = UrlPattern::parse(text);
            // An error drops the whole table built so far, so a caller never gets one with only
            // some of the sets in it.
            if (!pattern) return Err(pattern.error());
            contexts.push_back({set->name, false, std::move(*pattern), set->windows, {}});
        }
        if (set->local) contexts.push_back({set->name, true, std::nullopt, set->windows, {}});

        for (const std::string& id : set->permissions) {
            const auto& manifest = permission_manifest();
            auto found = std::find_if(manifest.begin(), manifest.end(),
                                      [&](const Permission& permission) { return permission.id == id; });
            if (found == manifest.end()) return Err("unknown permission `" + id + "`");
            for (std::string_view command : found->commands) {
                // For instance, "core:window:allow-hide" gives "plugin:window|hide": the key
                // carries the plugin and the command, not the permission id.
                std::string key = "plugin:" + std::string(found->plugin) + "|" + std::string(command);
                // Creates the entry on first use and extends it when a later set grants the same
                // command. "plugin:event|emit" is granted by all three sets and ends with 5 + 5 +
                // 6 = 16 contexts. A set with no URL patterns that is not local would still create
                // the key, with nothing under it to match.
                auto& list = table.m_entries[key];
                list.insert(list.end(), contexts.begin(), contexts.end());
            }
            // The scope belongs to the whole table, not to a set, so the emptiness test keeps a
            // second set with this permission from adding the same URLs again.
            if (id == "opener:default" && table.m_opener_scope["allow"].empty()) {
                // The default URLs the opener may open: mail and telephone links and web pages.
                for (const char* url : {"mailto:*", "tel:*", "http://*", "https://*"})
                    table.m_opener_scope["allow"].push_back(Json{{"url", url}});
            }
        }
        // Added once per set, outside the permission loop, so set_covers can judge a set without
        // going through its commands.
        table.m_set_contexts.insert(table.m_set_contexts.end(), contexts.begin(), contexts.end());
    }
    return table;
}

std::vector<std::string> AccessTable::keys() const {
    std::vector<std::string> keys;
    keys.reserve(m_entries.size());
    for (const auto& [key, contexts] : m_entries)
        keys.push_back(key);
    return keys;
}

bool AccessTable::allows(std::string_view key, std::string_view window, std::string_view webview,
                         const Result<Url>& page) const {
    // The map's transparent comparator lets a string_view be looked up without building a string.
    auto found = m_entries.find(key);
    if (found == m_entries.end()) return false;
    for (const AccessContext& context : found->second) {
        // Window and page must match within the same context; a window from one set and a page
        // from another don't add up to a grant. "plugin:process|restart" is granted by "default"
        // alone, so the "desktop-login" window is refused it even on a page its own set covers.
        if (window_matches(context, window, webview) && page_matches(context, page)) return true;
    }
    return false;
}

bool AccessTable::set_covers(std::string_view set, std::string_view window, const Result<Url>& page) const {
    for (const AccessContext& context : m_set_contexts) {
        // The set name is compared exactly, not as a glob. No webview label is passed, so only the
        // window label can match.
        if (context.set == set && window_matches(context, window, {}) && page_matches(context, page))
            return true;
    }
    return false;
}

namespace {

const Result<AccessTable>& resolved_table() {
    // Initialised once, even when threads race for the first call. A failure is kept as well:
    // later calls return the same error and don't try again.
    static const Result<AccessTable> table = AccessTable::resolve(capability_sets());
    return table;
}

}  // namespace

Result<void> access_table_status() {
    if (!resolved_table()) return Err(resolved_table().error());
    return {};
}

const AccessTable& access_table() {
    // Has no entries, so allows and set_covers both answer false. It is static because callers
    // receive a reference.
    static const AccessTable empty;
    return resolved_table() ? *resolved_table() : empty;
}

fw::AccessCheck access_check() {
    return [](const std::string& key, const fw::Webview& webview) -> std::optional<fw::AccessGrant> {
        const AccessTable& table = access_table();
        // Read at the time of the call, so a window that has moved to another page is judged by
        // the page it has now.
        const Result<Url> page = webview.url();
        // An empty optional means refusal; a grant with no scope set still allows the call.
        if (!table.allows(key, webview.window().label(), webview.label(), page)) return std::nullopt;
        fw::AccessGrant grant;
        // The prefix covers every opener command, so `open_url` and `reveal_item_in_dir` both
        // receive the same scope.
        if (key.starts_with("plugin:opener|")) grant.scope = table.opener_scope();
        return grant;
    };
}

Result<void> page_may_emit(std::string_view event, std::string_view window, const Result<Url>& page) {
    // Comes first and ignores window and page: even a local page in the main window may not emit
    // these names.
    if (is_native_only_event(event)) {
        return Err("event `" + std::string(event) + "` is sent only by the desktop shell");
    }
    // Both tests are needed. The "default" set also covers "main" and "tray", so the set alone
    // would admit them, and the label alone would say nothing about the page shown. Events that
    // reach the end of the function are allowed from any page.
    if (event == kLocalThingUpsert &&
        (window != "quick-add" || !access_table().set_covers("default", window, page))) {
        return Err("event `" + std::string(event) + "` is accepted only from the quick-add window");
    }
    return {};
}

fw::PageEmitPolicy page_emit_policy() {
    // Passes only the window's label, so a webview labelled "quick-add" inside another window does
    // not qualify for the upsert event.
    return [](const std::string& event, const fw::Webview& webview) -> Result<void> {
        return page_may_emit(event, webview.window().label(), webview.url());
    };
}

}  // namespace korvane::config
