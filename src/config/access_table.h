// Which window, showing a page of which origin, may call which framework or plugin command
// ("plugin:<name>|<command>"). The rules are written as three capability sets and resolved once into
// one access table; the framework consults the table before any plugin code runs. The program's own
// commands are not in it (they pass the command gate and their own caller checks instead).
//
// A context of a command is local (a page of the app's own local origin, "<local scheme>://localhost",
// decided from the page's URL and never from the window's label) or remote with one URL pattern, and
// lists the window labels it covers. A call is allowed when one context of its key covers the calling
// window's label (or webview's label) and the page; a key that is not in the table is refused.
//
// The table is built on first use, which start-up makes happen on the context thread; it never
// changes afterwards. Any thread.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/url.h"
#include "config/url_pattern.h"
#include "framework/access.h"

namespace korvane::config {

struct CapabilitySet {
    std::string name;
    std::vector<std::string> windows;      // label globs
    bool local = false;                    // covers pages of the app's own local origin
    std::vector<std::string> remote_urls;  // URL patterns
    std::vector<std::string> permissions;  // permission identifiers, e.g. "core:event:default"
};

// The capability sets by name, in the order the configuration names them: "default",
// "offline-migration", "desktop-login".
const std::vector<CapabilitySet>& capability_sets();

struct AccessContext {
    std::string set;  // the capability set it came from
    bool local = false;
    std::optional<UrlPattern> remote;
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
};

class AccessTable {
public:
    using Entries = std::map<std::string, std::vector<AccessContext>, std::less<>>;

    // Resolves `sets` against the permission manifests: one remote context per URL pattern and one
    // local context for a local set, sets in name order and remote contexts before the local one.
    // Fails on an unknown permission or a pattern that does not parse.
    static Result<AccessTable> resolve(const std::vector<CapabilitySet>& sets);

    const Entries& entries() const { return m_entries; }
    // Every key the table grants, in key order.
    std::vector<std::string> keys() const;
    // Whether `key` may be called from the window `window` (webview `webview`) showing `page`. A
    // page whose URL cannot be read is covered by no context.
    bool allows(std::string_view key, std::string_view window, std::string_view webview,
                const Result<Url>& page) const;
    // Whether the set named `set` covers that window and page (for rules keyed on a set).
    bool set_covers(std::string_view set, std::string_view window, const Result<Url>& page) const;
    // The opener's plugin-wide scope: {"allow": [{"url": ...}, ...], "deny": []}.
    const Json& opener_scope() const { return m_opener_scope; }

private:
    Entries m_entries;
    std::vector<AccessContext> m_set_contexts;  // every context of every set, for set_covers
    Json m_opener_scope;
};

// The resolved table of capability_sets(): the error when it did not resolve (start-up then fails).
Result<void> access_table_status();
// The table; an empty one, which refuses everything, when it did not resolve.
const AccessTable& access_table();

// The framework's access check over access_table().
fw::AccessCheck access_check();

// What pages may emit: not the names only the desktop shell sends ("desktop:*", "menu:*",
// "quick-add:shown", "korvane:notification-click", "korvane:app-intent-pending"), and
// "korvane:local-thing-upsert" only from the `quick-add` window on a page the "default" set covers.
Result<void> page_may_emit(std::string_view event, std::string_view window, const Result<Url>& page);
fw::PageEmitPolicy page_emit_policy();

}  // namespace korvane::config
