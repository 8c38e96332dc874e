// Which window, on which page, may call which framework or plugin command: the resolved table's shape,
// the URL-pattern subset it is written in, and a table of cases through the assembled program with
// the exact texts the pages see.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_table_assembly.h"
#include "config/access_table.h"
#include "config/url_pattern.h"
#include "korvane/build_config.h"
#include "page_calls.h"

namespace korvane::config {
namespace {

using fixture::call;
using fixture::kOwn;
using fixture::kService;
using fixture::Launch;
using fixture::url_of;

// The build constants hold bare hosts, so the scheme is put in front here to give an origin that
// can be joined with a path or compared with the text of a pattern.
const std::string kServiceWww = std::string("https://") + build_config::kServiceWwwHost;
const std::string kSecondWww = std::string("https://") + build_config::kSecondWebWwwHost;

// The counts tie together: 88 keys granted by all three sets plus the 11 keys granted by "default"
// alone make the 99. A change to any set's grants moves at least one of these numbers.
TEST(AccessTable, ResolvesTheThreeSetsIntoNinetyNineKeys) {
    ASSERT_TRUE(access_table_status());
    const AccessTable& table = access_table();
    // ASSERT stops the test here if the sets did not resolve, so the lookups below run on a table
    // that was really built.
    EXPECT_EQ(table.entries().size(), 99u);

    // Only "default" grants these: its four service patterns and its local context.
    for (const char* key :
         {"plugin:clipboard-manager|read_image", "plugin:clipboard-manager|read_text",
          "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir", "plugin:process|restart",
          "plugin:updater|check", "plugin:updater|download", "plugin:updater|download_and_install",
          "plugin:updater|install", "plugin:window|hide", "plugin:window|start_dragging"}) {
        SCOPED_TRACE(key);
        auto found = table.entries().find(key);
        ASSERT_NE(found, table.entries().end());
        // Five is the four remote patterns plus one local context. A larger number would mean that
        // another set had started to grant the command too.
        EXPECT_EQ(found->second.size(), 5u);
    }
    std::size_t core_keys = 0;
    for (const auto& [key, contexts] : table.entries()) {
        // Sixteen is the sum over the three sets: 5 for "default", 5 for "desktop-login" and 6 for
        // "offline-migration", which has one remote pattern more, for the korvane-migration
        // scheme.
        if (contexts.size() == 16) ++core_keys;
    }
    EXPECT_EQ(core_keys, 88u);
    // The absence of the key is what keeps pages from ending the program: the command is served,
    // so the access check is the only thing that refuses it.
    EXPECT_EQ(table.entries().count("plugin:process|exit"), 0u);

    // Sets in name order, and within a set the remote contexts before the local one.
    const auto& contexts = table.entries().at("plugin:event|emit");
    // Each context is flattened to "set:pattern" or "set:local", so that one vector comparison
    // checks membership, order and the absence of duplicates together.
    std::vector<std::string> shape;
    for (const AccessContext& context : contexts)
        shape.push_back(context.set + (context.local ? ":local" : ":" + context.remote->text()));
    const std::vector<std::string> expected = {
        "default:" + kService + "/*",
        "default:" + kServiceWww + "/*",
        "default:https://" + std::string(build_config::kSecondWebDomain) + "/*",
        "default:" + kSecondWww + "/*",
        "default:local",
        "desktop-login:" + kService + "/desktop-login*",
        "desktop-login:" + kServiceWww + "/desktop-login*",
        "desktop-login:https://" + std::string(build_config::kSecondWebDomain) + "/desktop-login*",
        "desktop-login:" + kSecondWww + "/desktop-login*",
        "desktop-login:local",
        "offline-migration:" + kService + "/desktop-migration",
        "offline-migration:" + kServiceWww + "/desktop-migration",
        "offline-migration:https://" + std::string(build_config::kSecondWebDomain) + "/desktop-migration",
        "offline-migration:" + kSecondWww + "/desktop-migration",
        "offline-migration:korvane-migration://localhost/*",
        "offline-migration:local",
    };
    // The order is part of the expectation. Sorting `shape` first would hide a change in how the
    // table arranges its contexts.
    EXPECT_EQ(shape, expected);
    EXPECT_EQ(table.opener_scope(), Json::parse(R"({"allow":[{"url":"mailto:*"},{"url":"tel:*"},
        {"url":"http://*"},{"url":"https://*"}],"deny":[]})"));
}

// The grants are data of their own (the capability sets grant commands this build does not serve);
// the command table holds what is served. Every served framework or plugin command is granted, but
// `process|exit`, which no set grants on purpose; every granted one is served or answers "not found".
TEST(AccessTable, GrantsAndTheCommandTableAgree) {
    // This is the table the program itself assembles, so a command newly registered there is
    // checked here without being listed by hand.
    const commands::CommandTable commands = app::assemble_command_table();
    const AccessTable& table = access_table();
    std::size_t served = 0;
    for (const commands::CommandTable::Entry& entry : commands.entries()) {
        // Names without the plugin form must be absent from the access table, since they are not
        // decided by it. The `continue` also keeps them out of `served`.
        if (!commands::is_plugin_key(entry.name)) {
            EXPECT_EQ(table.entries().count(entry.name), 0u) << entry.name << ": the gate, not the table";
            continue;
        }
        // Counted before the `process|exit` case is split off, so the 21 expected below includes
        // that one command that is served but not granted.
        ++served;
        if (entry.name == "plugin:process|exit") {
            EXPECT_EQ(table.entries().count(entry.name), 0u);
            continue;
        }
        EXPECT_EQ(table.entries().count(entry.name), 1u) << entry.name << " is served but no set grants it";
    }
    EXPECT_EQ(served, 21u);

    // The second half goes the other way, from grants to commands, and needs a running program
    // because it checks the text a page gets and not just the tables.
    Launch launch({"/usr/bin/korvane"});
    ASSERT_TRUE(launch.ready());
    std::size_t unserved = 0;
    for (const auto& [key, contexts] : table.entries()) {
        // A null result means the command table has no handler for the key, which leaves only
        // granted commands that this program does not serve.
        if (commands.find(key) != nullptr) continue;
        ++unserved;
        // Called from a window on the app's own page that a local context of the key covers, so the
        // access check passes.
        auto local = std::find_if(contexts.begin(), contexts.end(),
                                  [](const AccessContext& context) { return context.local; });
        // Must hold before `local` is dereferenced on the next line. It also requires each granted
        // but unserved key to have a local context.
        ASSERT_NE(local, contexts.end()) << key;
        // "Not found" in place of the ACL text shows that the call passed the access check and
        // failed only at dispatch.
        EXPECT_EQ(call(launch, local->windows.front(), kOwn + "/today", key).error_text(),
                  "Command " + key + " not found");
    }
    // `served - 1` leaves out `process|exit`, which is served without a grant. With 99 keys and 21
    // served commands, 99 - 20 = 79 keys must have been called in the loop.
    EXPECT_EQ(unserved, table.entries().size() - (served - 1));
}

// Resolving fails as a whole on one bad entry, so a mistyped permission or pattern cannot silently
// drop a grant.
TEST(AccessTable, UnknownPermissionOrBadPatternDoesNotResolve) {
    CapabilitySet set{"x", {"main"}, true, {}, {"core:nothing:default"}};
    EXPECT_EQ(AccessTable::resolve({set}).error(), "unknown permission `core:nothing:default`");
    // The unknown permission is replaced before the pattern is tried, so that the second failure
    // does not come from the first mistake. The `:id` group is outside the supported pattern
    // subset.
    set.permissions = {"core:app:default"};
    set.remote_urls = {"https://host.example/:id"};
    EXPECT_FALSE(AccessTable::resolve({set}));
}

// The rows show that a trailing `*` also matches nothing, that a pattern without `*` needs the
// exact path, and that query and fragment play no part: `/desktop-migration?run=1` matches where
// `/desktop-migration/` does not.
TEST(UrlPattern, MatchesTheSubsetTheSetsUse) {
    const struct {
        const char* pattern;
        const char* url;
        bool matches;
    } cases[] = {
        {"https://a.example/*", "https://a.example/", true},
        {"https://a.example/*", "https://a.example/today?x=1#h", true},
        {"https://a.example/*", "https://a.example:443/today", true},  // the default port
        {"https://a.example/*", "https://a.example:8443/today", false},
        {"https://a.example/*", "https://user:pw@a.example/today", true},  // credentials are wildcards
        {"https://a.example/*", "http://a.example/today", false},
        {"https://a.example/*", "https://b.a.example/today", false},
        {"https://a.example/*", "https://A.EXAMPLE/today", true},  // hosts are compared parsed
        {"https://a.example/desktop-login*", "https://a.example/desktop-login", true},
        {"https://a.example/desktop-login*", "https://a.example/desktop-login/step/2", true},
        {"https://a.example/desktop-login*", "https://a.example/desktop-loginx", true},
        {"https://a.example/desktop-login*", "https://a.example/desktop", false},
        {"https://a.example/desktop-login*", "https://a.example/x/desktop-login", false},
        {"https://a.example/desktop-migration", "https://a.example/desktop-migration?run=1", true},
        {"https://a.example/desktop-migration", "https://a.example/desktop-migration/", false},
        {"https://a.example/desktop-migration", "https://a.example/desktop-migration/x", false},
        {"https://a.example/desktop-migration", "https://a.example/x/../desktop-migration", true},
        {"korvane-migration://localhost/*", "korvane-migration://localhost/index.html", true},
        {"korvane-migration://localhost/*", "korvane-migration://localhost:9/index.html", false},
        {"korvane-migration://localhost/*", "korvane-migration://elsewhere/index.html", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " " + c.url);
        auto pattern = UrlPattern::parse(c.pattern);
        ASSERT_TRUE(pattern) << pattern.error();
        // The address is handed over parsed, not as text. That is why `/x/../desktop-migration`
        // counts as `/desktop-migration` and an upper-case host equals its lower-case form.
        EXPECT_EQ(pattern->matches(url_of(c.url)), c.matches);
    }
    // In turn: a wildcard in the host, a named group, a parenthesized group, no scheme, no path,
    // and credentials. Refusing them at parse time keeps a pattern from being read more widely or
    // narrowly than it was written.
    for (const char* bad : {"https://*.example/*", "https://a.example/:id", "https://a.example/(x)",
                            "nothing", "https://a.example", "https://u@a.example/*"}) {
        EXPECT_FALSE(UrlPattern::parse(bad)) << bad;
    }
}

// ---- Through the assembled program ----

std::string not_allowed(const std::string& key) {
    // The same text answers for a key that no set grants and for a plugin command that does not
    // exist, so a refusal does not tell the page which of the two it met.
    return "Command " + key + " not allowed by ACL";
}

// One program serves all the rows, and each row sends the same eight calls. The expected answers
// follow from the row's `covered` letter alone, so a new window or page needs only a new row.
TEST(CommandAccess, TableOfWindowsPagesAndCommands) {
    // The clipboard is filled beforehand so that an allowed read has a known answer, which a
    // refused one cannot be mistaken for.
    Launch launch(
        {"/usr/bin/korvane"},
        [](headless::HeadlessBackend& backend) { backend.set_clipboard_text(std::string("copied")); },
        // An endpoint the updater refuses without going to the network.
        [](app::LaunchOptions& options) { options.updater_endpoint = "http://localhost:1/latest.json"; });
    ASSERT_TRUE(launch.ready());

    const std::string own = kOwn + "/index.html";
    const std::string migration = "korvane-migration://localhost/index.html";
    const std::string foreign = "https://elsewhere.test/today";
    // Which sets cover the window on the page: D "default", L "desktop-login", M "offline-migration".
    const struct {
        const char* window;
        std::string page;
        // Holds one letter or is empty; no row expects two sets to cover the same window and page.
        // The code below tests only for empty and for "D", so "L" and "M" behave alike.
        const char* covered;
    } rows[] = {
        {"main", kService + "/today", "D"},
        {"main", kSecondWww + "/desktop-login", "D"},
        {"main", own, "D"},
        {"main", foreign, ""},
        {"main", migration, ""},
        {"main", kService + ":8443/today", ""},
        {"quick-add", kServiceWww + "/desktop/quick-add", "D"},
        {"quick-add", own, "D"},
        {"tray", own, "D"},
        {"tray", foreign, ""},
        {"desktop-login", kService + "/desktop-login", "L"},
        {"desktop-login", kService + "/desktop-login/callback", "L"},
        {"desktop-login", kService + "/today", ""},
        {"desktop-login", own, "L"},
        {"desktop-login", migration, ""},
        {"desktop-login", foreign, ""},
        {"offline-migration-source", kService + "/desktop-migration", "M"},
        {"offline-migration-source", kService + "/desktop-migration/x", ""},
        {"offline-migration-source", kService + "/today", ""},
        {"offline-migration-control", migration, "M"},
        {"offline-migration-target", own, "M"},
        {"offline-migration-target", foreign, ""},
        // A window no set names: no framework or plugin command from any page.
        {"developer-settings", own, ""},
        {"developer-settings", kService + "/today", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.window) + " " + row.page);
        // Two questions are enough: any covering set grants the core commands, while clipboard and
        // updater need "default". For an "L" row, `any` is true and `in_default` false, so the
        // version is answered and the clipboard read refused.
        const bool any = std::string(row.covered) != "";
        const bool in_default = std::string(row.covered) == "D";

        headless::Answer version = call(launch, row.window, row.page, "plugin:app|version");
        if (any) {
            // `result` is JSON text, so a string answer still carries its quotes.
            EXPECT_EQ(version.result, "\"0.6.0\"");
        } else {
            EXPECT_EQ(version.error_text(), not_allowed("plugin:app|version"));
        }
        headless::Answer text = call(launch, row.window, row.page, "plugin:clipboard-manager|read_text");
        if (in_default) {
            EXPECT_EQ(text.result, "\"copied\"");
        } else {
            EXPECT_EQ(text.error_text(), not_allowed("plugin:clipboard-manager|read_text"));
        }
        // An error is expected on both branches, and its text tells them apart: an allowed call
        // reaches the updater, which turns down the http endpoint, while a refused one stops at
        // the access check.
        const std::string checked = call(launch, row.window, row.page, "plugin:updater|check").error_text();
        if (in_default) {
            // `rfind` with position 0 is a starts-with test; whatever the updater adds after the
            // prefix is left open.
            EXPECT_EQ(checked.rfind("updater: only https URLs are allowed", 0), 0u) << checked;
        } else {
            EXPECT_EQ(checked, not_allowed("plugin:updater|check"));
        }
        // Granted but not built in this program: the pages' fallbacks read "not found".
        EXPECT_EQ(call(launch, row.window, row.page, "plugin:image|from_path").error_text(),
                  any ? "Command plugin:image|from_path not found" : not_allowed("plugin:image|from_path"));
        EXPECT_EQ(call(launch, row.window, row.page, "plugin:menu|new").error_text(),
                  any ? "Command plugin:menu|new not found" : not_allowed("plugin:menu|new"));
        // Never granted, or not in the table at all.
        EXPECT_EQ(call(launch, row.window, row.page, "plugin:process|exit", R"({"code":0})").error_text(),
                  not_allowed("plugin:process|exit"));
        // The access check comes before the lookup of the handler, so an unknown plugin command
        // gets the ACL text and not "not found", even on a covered page.
        EXPECT_EQ(call(launch, row.window, row.page, "plugin:nothing|cmd").error_text(),
                  not_allowed("plugin:nothing|cmd"));
        // The program's own names bypass the table; an unknown one is the framework's "not found".
        EXPECT_EQ(call(launch, row.window, row.page, "no_such_command").error_text(),
                  "Command no_such_command not found");
    }
    // The backend records what reached it. An empty list of exits shows that the `process|exit`
    // calls were stopped before taking effect, not merely answered with an error.
    EXPECT_TRUE(launch.backend().restarts().empty());
    EXPECT_TRUE(launch.backend().exits().empty());
}

// The window label stays the same while the page changes, which separates the two halves of the
// decision: a label named by a set is not enough without a page that its contexts cover.
TEST(CommandAccess, LocalIsDecidedByThePageNotTheLabel) {
    Launch launch({"/usr/bin/korvane"});
    ASSERT_TRUE(launch.ready());
    const std::string own = kOwn + "/index.html";
    EXPECT_TRUE(call(launch, "desktop-login", own, "plugin:app|name").ok());
    // The same window navigated to a foreign page loses the local context at once.
    EXPECT_EQ(call(launch, "desktop-login", "https://elsewhere.test/", "plugin:app|name").error_text(),
              not_allowed("plugin:app|name"));
    // Look-alikes of the local origin are remote pages, covered by no pattern.
    for (const std::string& page : {std::string(build_config::kLocalScheme) + "://elsewhere/index.html",
                                    std::string(build_config::kLocalScheme) + "://user@localhost/index.html",
                                    std::string("http://localhost/")}) {
        // The three pages differ from the local origin in one part each: the host, added
        // credentials, and the scheme. Each is enough to lose the local context.
        EXPECT_EQ(call(launch, "main", page, "plugin:app|name").error_text(), not_allowed("plugin:app|name"))
            << page;
    }
    // An unreadable page URL is covered by nothing.
    ASSERT_TRUE(launch.backend().set_page_url_unreadable("main", "unreadable"));
    // No page URL is passed with this call, so the window's own URL, made unreadable just above,
    // is what the check has to go by. The call must end in a refusal and not in a crash or a pass.
    auto future = launch.backend().invoke("main", std::nullopt, "plugin:app|name", "{}");
    EXPECT_EQ(headless::wait_for(future)->error_text(), not_allowed("plugin:app|name"));
}

// Being allowed to call the opener is not enough: the URL is then checked against the opener's
// scope of mailto, tel, http and https.
TEST(CommandAccess, OpenerOpensOnlyTheDefaultUrlSchemes) {
    Launch launch({"/usr/bin/korvane"});
    ASSERT_TRUE(launch.ready());
    const std::string page = kService + "/today";
    const struct {
        const char* url;
        bool opened;
    } cases[] = {
        {"mailto:someone@example.com", true}, {"tel:+123", true},
        {"https://example.com/x", true},      {"http://example.com/", true},
        {"file:///etc/passwd", false},        {"ftp://example.com/", false},
        {"javascript:alert(1)", false},       {"claude://open", false},
    };
    for (const auto& c : cases) {
        // The payload is built through `Json` so that the URL is quoted and escaped properly in
        // the text.
        headless::Answer answer =
            call(launch, "main", page, "plugin:opener|open_url", Json{{"url", c.url}}.dump());
        if (c.opened) {
            EXPECT_TRUE(answer.ok()) << c.url << " " << answer.error.dump();
        } else {
            EXPECT_EQ(answer.error_text(), std::string("Not allowed to open url ") + c.url);
        }
    }
    // Compared as a whole and in call order, so it also proves that none of the four refused URLs
    // reached the backend.
    EXPECT_EQ(launch.backend().opened_urls(),
              (std::vector<std::string>{"mailto:someone@example.com", "tel:+123", "https://example.com/x",
                                        "http://example.com/"}));
    // The URL itself would be allowed here; the `with` field alone causes the refusal, since it
    // would let a page choose the program that is started.
    EXPECT_EQ(
        call(launch, "main", page, "plugin:opener|open_url", R"({"url":"https://x.example/","with":"sh"})")
            .error_text(),
        "opening with a chosen program is not allowed");
    EXPECT_TRUE(
        call(launch, "main", page, "plugin:opener|reveal_item_in_dir", R"({"path":"/tmp/a.txt"})").ok());
    // A relative path is refused although the command is granted, and the list checked next must
    // still hold only the absolute path from the call before.
    EXPECT_FALSE(call(launch, "main", page, "plugin:opener|reveal_item_in_dir", R"({"path":"a.txt"})").ok());
    EXPECT_EQ(launch.backend().revealed_paths(), (std::vector<std::string>{"/tmp/a.txt"}));
    // The login window's set grants no opener.
    EXPECT_EQ(call(launch, "desktop-login", kService + "/desktop-login", "plugin:opener|open_url",
                   R"({"url":"https://x.example/"})")
                  .error_text(),
              not_allowed("plugin:opener|open_url"));
}

TEST(CommandAccess, RestartOnlyFromTheDefaultWindows) {
    Launch launch({"/usr/bin/korvane"});
    ASSERT_TRUE(launch.ready());
    // The page and window are covered by "offline-migration", but that set does not grant restart,
    // so the refusal is due to the command and not to the page.
    EXPECT_EQ(
        call(launch, "offline-migration-control", "korvane-migration://localhost/", "plugin:process|restart")
            .error_text(),
        not_allowed("plugin:process|restart"));
    EXPECT_TRUE(launch.backend().restarts().empty());
    const std::string own = kOwn + "/desktop/tray";
    // The call below is addressed to the window by its label, so the window is built first. It is
    // kept hidden, as nothing here depends on it being shown.
    ASSERT_TRUE(fw::WindowBuilder(launch.app(), "tray", fw::WebviewUrl::external(url_of(own)))
                    .visible(false)
                    .build());
    // The answer is not waited for, because a granted restart ends the program. The exit code and
    // the backend's record are checked instead.
    auto restart = launch.backend().invoke("tray", url_of(own), "plugin:process|restart", "{}");
    EXPECT_EQ(launch.exit_code().has_value(), true);
    EXPECT_EQ(launch.backend().restarts().size(), 1u);
}

}  // namespace
}  // namespace korvane::config
