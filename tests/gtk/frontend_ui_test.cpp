// The front end's settings and recovery in the real engine: the application (as the program assembles
// it, on the GTK backend, in this process) with the front end from the asset table, against the dev
// service, signed in by itself into local entry.
//
//   - the settings dialog's AI-tools tab connects Claude on this computer: the dev service issues a
//     device and key, and the program writes the hook into Claude's settings file, the hook script and
//     the credentials under the walk's own home folder;
//   - a connection whose install fails (Claude's settings of another shape) three times changes no
//     file and removes no device: each try is issued one, as none is stored on this computer;
//   - a page whose code does not load (its chunk taken out of the asset table) shows the recovery view
//     in the main window, whose reload button reloads the page;
//   - a row of another shape in the page's database (one without a do time), opened at its address as
//     a reminder or a link would, shows "/today" without it, never the recovery view, load after load;
//   - a row of a long "/today" ticked with the keyboard keeps its place and the focus until the focus
//     leaves the list.
//
// The walks click the pages' elements by name or use the keyboard, so that no place on the screen is
// assumed. Screenshots go to <build>/test-artifacts/frontend-ai-tools.png,
// frontend-ai-tools-failed.png, frontend-recovery.png, frontend-row-of-another-shape.png and
// frontend-keyboard-tick.png. Needs the demo configuration; in a product configuration it skips.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "assets/asset_provider.h"
#include "assets/embedded_asset_table.h"
#include "assets/host_dist_table.h"
#include "assets/local_origin.h"
#include "gtk/dev_service_fixture.h"
#include "gtk/frontend_walk.h"
#include "gtk/page_script.h"
#include "support/files.h"
#include "support/temp_folder.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
// The walks' shared support (frontend_walk.h), by name.
using namespace gtk::testing;
using test::read_file;

// Waits for the sign-in, the hand-over to "/today" and the first sync to settle.
bool signed_in(FrontEndWalk& walk, const FrontEndRun& run, const devservice::DevService& service) {
    if (!wait_until([&] { return !service.reports().empty() && run.count(FrontEndRun::things_list) > 0; },
                    90s))
        return walk.fail("no sign-in and sync");
    if (!wait_until([&] { return walk.window_path("main") == "/today"; }, 60s))
        return walk.fail("the main window shows " + walk.window_path("main"));
    if (!run.wait_quiet(1500ms, 30s)) return walk.fail("the first sync did not settle");
    if (std::optional<fw::WindowHandle> main = walk.window("main")) (void)main->set_focus();
    return true;
}

// Runs the application on `home` and `body` with its main window once signed in and synced; adds the
// walk's failures to the test's.
void walk_main_window(const std::filesystem::path& home, const FrontEndRun& run,
                      const devservice::DevService& service,
                      const std::function<void(FrontEndWalk&, fw::WindowHandle&)>& body,
                      const std::function<void(app::LaunchOptions&)>& adjust = {}) {
    gtk::testing::expect_walk(
        home,
        [&](FrontEndWalk& state) {
            if (!signed_in(state, run, service)) return;
            std::optional<fw::WindowHandle> main = state.window("main");
            if (!main) return (void)state.fail("no main window");
            body(state, *main);
        },
        gtk::testing::FrontEndStart{.options = adjust, .backend = {}});
}

bool is_procedure(const devservice::DevRequest& request, const std::string& procedure) {
    return FrontEndRun::from_pages(request) && request.path.rfind("/api/trpc/", 0) == 0 &&
           request.path.find(procedure) != std::string::npos;
}

TEST(DesktopProgram, TheSettingsDialogConnectsClaudeOnThisComputerWithADeviceTheServiceIssues) {
    std::unique_ptr<devservice::DevService> service = gtk::testing::start_demo_service("AI Tools User");
    if (!service) GTEST_SKIP() << "needs the demo configuration (KORVANE_DEV_TRUST_CERT)";
    const FrontEndRun run(*service);
    test::TempFolder home{"korvane-gtk-ai-tools"};
    auto devices_listed = [&] {
        return run.count(
            [](const devservice::DevRequest& r) { return is_procedure(r, "aiHandoff.devices"); });
    };
    const std::filesystem::path claude_settings = home.path() / ".claude" / "settings.json";

    walk_main_window(home.path(), run, *service, [&](FrontEndWalk& state, fw::WindowHandle& main) {
        // The settings menu opens the dialog; its AI-tools tab asks the service for the account's
        // devices once it shows.
        (void)main.emit("menu:open-settings", Json{{"tab", "general"}});
        if (!state.ok(state.click("main", {"[role=tab]", "AI 工具"}))) return;
        if (!wait_until([&] { return devices_listed() > 0; }, 60s))
            return (void)state.fail("the AI-tools tab did not ask for the devices");
        if (!state.ok(state.click("main", {"[data-tool=claude] input", ""}))) return;
        if (!state.ok(state.click("main", {".ai-tools-actions button", "连接"}))) return;
        if (!wait_until(
                [&] {
                    return read_file(claude_settings).find("korvane-hook.sh claude") != std::string::npos;
                },
                60s))
            return (void)state.fail("Claude's settings do not hold the hook: " + read_file(claude_settings));
        // The tab reads the state again after connecting.
        (void)wait_until([&] { return devices_listed() >= 3; }, 30s);
        (void)run.wait_quiet(1s, 10s);
        run.screenshot("frontend-ai-tools.png");
    });

    // One device issued, to this account, and it is the one this computer keeps.
    const std::vector<devservice::DevConnect::Device> issued = service->ai_devices();
    ASSERT_EQ(issued.size(), 1u);
    EXPECT_EQ(issued[0].user_id, gtk::testing::dev_user_id("AI Tools User"));
    const Json credentials =
        Json::parse(read_file(home.path() / ".korvane" / "credentials.json"), nullptr, false);
    ASSERT_TRUE(credentials.is_object());
    EXPECT_EQ(credentials.value("deviceId", ""), issued[0].id);
    EXPECT_EQ(credentials.value("deviceKey", ""), issued[0].key);
    EXPECT_EQ(credentials.value("deviceName", ""), issued[0].name);
    EXPECT_EQ(credentials.value("apiBase", ""), std::string("https://") + build_config::kServiceHost);

    Json settings = Json::parse(read_file(claude_settings), nullptr, false);
    ASSERT_TRUE(settings.is_object()) << read_file(claude_settings);
    const Json& entry = settings["hooks"]["UserPromptSubmit"][0]["hooks"][0];
    EXPECT_EQ(entry.value("command", ""),
              (home.path() / ".korvane" / "hooks" / "korvane-hook.sh").string() + " claude");
    EXPECT_EQ(entry.value("async", false), true);
    const auto script = std::filesystem::status(home.path() / ".korvane" / "hooks" / "korvane-hook.sh");
    EXPECT_EQ(script.permissions() & std::filesystem::perms::owner_exec, std::filesystem::perms::owner_exec);
    // Only the chosen tool was connected.
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".codex" / "hooks.json"));
}

// Each try gets a device of its own, since none is stored on this computer; none is removed.
TEST(DesktopProgram, ConnectionsWhoseInstallFailsChangeNoFileAndRemoveNoDevice) {
    std::unique_ptr<devservice::DevService> service = gtk::testing::start_demo_service("Failed Connect User");
    if (!service) GTEST_SKIP() << "needs the demo configuration (KORVANE_DEV_TRUST_CERT)";
    const FrontEndRun run(*service);
    test::TempFolder home{"korvane-gtk-ai-tools-failed"};
    // Claude's settings hold "hooks" of another shape: the install refuses before it writes anything.
    const std::filesystem::path claude_settings = home.path() / ".claude" / "settings.json";
    std::filesystem::create_directories(claude_settings.parent_path());
    const std::string held = "{\"hooks\": \"not an object\"}\n";
    test::write_file(claude_settings, held);
    auto procedure = [&](const char* name) {
        return run.count([&](const devservice::DevRequest& r) { return is_procedure(r, name); });
    };

    walk_main_window(home.path(), run, *service, [&](FrontEndWalk& state, fw::WindowHandle& main) {
        (void)main.emit("menu:open-settings", Json{{"tab", "general"}});
        if (!state.ok(state.click("main", {"[role=tab]", "AI 工具"}))) return;
        if (!wait_until([&] { return procedure("aiHandoff.devices") > 0; }, 60s))
            return (void)state.fail("the AI-tools tab did not ask for the devices");
        if (!state.ok(state.click("main", {"[data-tool=claude] input", ""}))) return;
        for (std::size_t tries = 1; tries <= 3; ++tries) {
            if (!state.ok(state.click("main", {".ai-tools-actions button", "连接"}))) return;
            if (!wait_until([&] { return procedure("aiHandoff.createDevice") >= tries; }, 60s))
                return (void)state.fail("try " + std::to_string(tries) +
                                        " was issued no device: " + run.paths_since(0));
            // The try has ended once it shows why it failed (the outcome is cleared at the click).
            if (!state.ok(state.wait_for("main",
                                         "document.querySelector('.ai-tools-outcome')?.textContent"
                                         ".includes('配置里的 hooks 不是对象')")))
                return;
        }
        state.screenshot_after_frame("main", "frontend-ai-tools-failed.png");
    });

    EXPECT_EQ(procedure("aiHandoff.createDevice"), 3u);
    EXPECT_EQ(service->ai_devices().size(), 3u);
    EXPECT_EQ(procedure("aiHandoff.removeDevice"), 0u);
    EXPECT_EQ(read_file(claude_settings), held);
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".korvane" / "credentials.json"));
}

// The main window's "/today" once its list has read its rows and holds at least `count`.
std::string today_listed(int count) {
    return "location.pathname === '/today' && "
           "Number(document.querySelector('.thing-rows[aria-busy=\"false\"]')"
           "?.dataset.count) >= " +
           std::to_string(count);
}

TEST(DesktopProgram, ARowOfAnotherShapeOpenedAtItsAddressNeverShowsTheRecoveryView) {
    std::unique_ptr<devservice::DevService> service = gtk::testing::start_demo_service("Odd Row User");
    if (!service) GTEST_SKIP() << "needs the demo configuration (KORVANE_DEV_TRUST_CERT)";
    const FrontEndRun run(*service);
    test::TempFolder home{"korvane-gtk-odd-row"};
    // Opens the page's database, runs `work` (statements with `db`) and answers what it returns.
    auto with_database = [](const std::string& work) {
        return "const db = await new Promise((resolve, reject) => {\n"
               "  const opening = indexedDB.open('db');\n"
               "  opening.onsuccess = () => resolve(opening.result);\n"
               "  opening.onerror = () => reject(opening.error);\n"
               "});\n"
               "const done = (request) => new Promise((resolve, reject) => {\n"
               "  request.onsuccess = request.oncomplete = () => resolve(request.result);\n"
               "  request.onerror = () => reject(request.error);\n"
               "});\n"
               "try {\n" +
               work +
               "\n} finally {\n"
               "  db.close();\n"
               "}";
    };

    walk_main_window(home.path(), run, *service, [&](FrontEndWalk& state, fw::WindowHandle& main) {
        std::optional<fw::App> app = state.app();
        if (!app) return (void)state.fail("the application is gone");
        // An earlier build (or a source nobody checked) stored a thing without a do time: Today's
        // filter reads one.
        const std::optional<std::string> stored = page_result(
            *app, "main",
            with_database(
                "const writing = db.transaction('localThings', 'readwrite');\n"
                "const at = new Date().toISOString();\n"
                "writing.objectStore('localThings').put({id: 'odd-row', ownerId: "
                "localStorage.getItem('korvane-local-kvthings:owner'), kind: 'task', role: null,\n"
                "  source: null, title: 'Of another shape', note: '', attachments: [], listId: null, tags: "
                "[],\n"
                "  reminderRules: [], completedAt: null, position: 1000, createdAt: at, updatedAt: at,\n"
                "  revision: 1});\n"
                "await done(writing);\n"
                "return true;"),
            30s);
        if (stored != "true") return (void)state.fail("the row of another shape was not stored");
        // The page loaded at the row's address, and reloaded. Each load replaces the page (one left
        // in the engine's page cache could hold a transaction of the database open meanwhile).
        for (const char* load : {"loaded", "reloaded"}) {
            const std::uint64_t generation = main.core()->page_generation();
            const std::string reload = std::string(load) == "loaded"
                                           ? "history.replaceState(null, '', '/today?thing=odd-row'); "
                                             "location.reload(); true"
                                           : "location.reload(); true";
            if (Result<Json> asked = page_value(main, reload); !asked) return (void)state.fail(asked.error());
            if (!wait_until([&] { return main.core()->page_generation() != generation; }, 30s))
                return (void)state.fail(std::string("the page was not ") + load);
            if (state.window_path("main") != "/today?thing=odd-row")
                return (void)state.fail("the page shows " + state.window_path("main"));
            if (!state.ok(state.wait_for("main", today_listed(3), 60s))) return;
            // The page has read the row at its address by the time a read of the test's, begun after
            // its list rendered, has its answer and the page has drawn a frame since.
            const std::optional<std::string> kept = page_result(
                *app, "main",
                with_database(
                    "const row = await done(db.transaction('localThings').objectStore('localThings')"
                    ".get('odd-row'));\n"
                    "return row !== undefined && row.id === 'odd-row';"),
                30s);
            if (kept != "true")
                return (void)state.fail(std::string("the row is not in the database ") + load + ": " +
                                        kept.value_or("no answer"));
            if (Result<void> drawn = wait_for_frame(main); !drawn) return (void)state.fail(drawn.error());
            const Result<Json> seen =
                page_value(main,
                           "({recovery: !!document.querySelector('.recovery-view'), view: "
                           "!!document.querySelector('.thing-view'), listed: "
                           "Number(document.querySelector('.thing-rows')?.dataset.count ?? 0)})");
            if (!seen || !seen->is_object())
                return (void)state.fail(std::string("no answer from the page ") + load);
            if (seen->value("recovery", true)) state.fail(std::string("the recovery view shows ") + load);
            if (seen->value("view", true)) state.fail(std::string("a thing view shows ") + load);
            if (seen->value("listed", 0) < 3) state.fail(std::string("today's list is not shown ") + load);
            if (std::string(load) == "reloaded")
                state.screenshot_after_frame("main", "frontend-row-of-another-shape.png");
        }
    });
}

TEST(DesktopProgram, ARowOfALongListTickedWithTheKeyboardKeepsItsPlaceAndTheFocus) {
    std::unique_ptr<devservice::DevService> service = gtk::testing::start_demo_service("Keyboard Tick User");
    if (!service) GTEST_SKIP() << "needs the demo configuration (KORVANE_DEV_TRUST_CERT)";
    // 100 of them due today, with the three an account starts with: more rows than the list renders.
    ASSERT_TRUE(service->seed_things(dev_user_id("Keyboard Tick User"), 5'000));
    const FrontEndRun run(*service);
    test::TempFolder home{"korvane-gtk-keyboard-tick"};
    const PageElement first_box{".thing-rows input[type=checkbox]", ""};

    walk_main_window(home.path(), run, *service, [&](FrontEndWalk& state, fw::WindowHandle& main) {
        std::optional<fw::App> app = state.app();
        if (!app) return (void)state.fail("the application is gone");
        if (!state.ok(state.wait_for("main", today_listed(103), 120s))) return;
        if (!state.ok(state.focus("main", kAddThingInput))) return;
        // The pointer rests on the list's heading, not over the list (which would hold its order too).
        Result<ScreenPoint> heading = find_on_screen(main, {".things-header h1", "今天"});
        if (!heading) return (void)state.fail(heading.error());
        move_pointer(heading->x, heading->y);
        const std::optional<std::string> first = page_result(
            *app, "main", "return document.querySelector('.thing-rows li:not(.done)').dataset.thingId;", 15s);
        if (!first) return (void)state.fail("the list has no open row");
        const std::string id = Json::parse(*first).get<std::string>();
        const std::string on_ticked =
            "document.activeElement?.closest('li')?.dataset.thingId === " + script_string(id) +
            " && document.activeElement.checked";
        // From the add field to the first row's box, which the space bar ticks.
        press_keys({"Tab"});
        if (!state.ok(state.wait_for_focus("main", first_box))) return;
        const std::optional<std::string> boxed =
            page_result(*app, "main", "return document.activeElement.closest('li').dataset.thingId;", 15s);
        if (boxed != *first)
            return (void)state.fail("the Tab key did not reach the first open row: " +
                                    boxed.value_or("nothing"));
        press_keys({"space"});
        if (!state.ok(state.wait_for("main", on_ticked))) return;
        // It stays there, with the focus, frame after frame, while the focus is in the list.
        for (int frames = 0; frames < 30; ++frames) {
            if (Result<void> drawn = wait_for_frame(main); !drawn) return (void)state.fail(drawn.error());
            const Result<Json> still = page_value(main, on_ticked);
            if (!still || *still != Json(true))
                return (void)state.fail("the ticked row lost the focus after " + std::to_string(frames) +
                                        " frames");
        }
        const std::optional<std::string> place =
            page_result(*app, "main",
                        "return [...document.querySelectorAll('.thing-rows li')].findIndex((li) => "
                        "li.dataset.thingId === " +
                            script_string(id) + ");",
                        15s);
        if (place != "0") state.fail("the ticked row moved to " + place.value_or("nothing"));
        state.screenshot_after_frame("main", "frontend-keyboard-tick.png");
        // The focus leaves the list: the done thing goes after the open ones.
        press_keys({"Shift_L", "Tab"});
        if (!state.ok(state.wait_for_focus("main", kAddThingInput))) return;
        (void)state.ok(state.wait_for(
            "main", "document.querySelector('.thing-rows li').dataset.thingId !== " + script_string(id)));
    });
}

// The asset table as built, with one file taken out: its entry keeps its place in the map under a key
// no request asks for, so the file answers 404.
struct TableWithout {
    std::vector<assets::AssetEntry> entries;
    std::string hidden = "/taken-out-by-the-test";
    assets::EmbeddedAssetTable table;
};

std::unique_ptr<TableWithout> table_without(const assets::EmbeddedAssetTable& source,
                                            const std::string& key) {
    auto copy = std::make_unique<TableWithout>();
    copy->entries.assign(source.assets.entries.begin(), source.assets.entries.end());
    for (assets::AssetEntry& entry : copy->entries) {
        if (entry.key_text() != key) continue;
        entry.key = reinterpret_cast<const unsigned char*>(copy->hidden.data());
        entry.key_length = copy->hidden.size();
    }
    copy->table = source;
    copy->table.assets.entries = copy->entries;
    return copy;
}

// The key of the chunk that holds the list pages' code, from the bundle's metafile; empty when the
// entry loads it up front (then taking it out would stop the whole window, not one page).
std::string list_pages_chunk(const assets::AssetProvider& provider) {
    const std::optional<std::vector<std::uint8_t>> bytes =
        provider.get(assets::asset_key_for_path("/metafile.json"));
    if (!bytes) return "";
    const Json metafile = Json::parse(std::string(bytes->begin(), bytes->end()), nullptr, false);
    if (!metafile.is_object() || !metafile["outputs"].is_object()) return "";
    std::string chunk;
    for (const auto& [output, facts] : metafile["outputs"].items()) {
        if (facts.value("inputs", Json::object()).contains("src/desktop/views/pages.tsx"))
            chunk = "/" + std::filesystem::path(output).filename().string();
    }
    for (const auto& [output, facts] : metafile["outputs"].items()) {
        if (std::filesystem::path(output).filename().string().rfind("entry-", 0) != 0) continue;
        for (const Json& import : facts.value("imports", Json::array()))
            if (import.value("kind", "") == "import-statement" &&
                "/" + std::filesystem::path(import.value("path", "")).filename().string() == chunk)
                return "";
    }
    return chunk;
}

TEST(DesktopProgram, APageWhoseCodeDoesNotLoadShowsTheRecoveryViewWhoseButtonReloads) {
    const assets::AssetProvider provider(assets::host_dist_asset_table());
    if (!provider.get(assets::asset_key_for_path("/index.html")))
        GTEST_SKIP() << "this build embeds no front end";
    const std::string chunk = list_pages_chunk(provider);
    ASSERT_FALSE(chunk.empty()) << "no chunk of the list pages outside the entry's static graph";
    const std::unique_ptr<TableWithout> assets = table_without(assets::host_dist_asset_table(), chunk);
    ASSERT_FALSE(assets::AssetProvider(assets->table).get(chunk).has_value());

    std::unique_ptr<devservice::DevService> service = gtk::testing::start_demo_service("Recovery User");
    if (!service) GTEST_SKIP() << "needs the demo configuration (KORVANE_DEV_TRUST_CERT)";
    const FrontEndRun run(*service);
    test::TempFolder home{"korvane-gtk-recovery"};

    walk_main_window(
        home.path(), run, *service,
        [&](FrontEndWalk& state, fw::WindowHandle& main) {
            // A fresh load of a list page: the window starts, syncs, and its page's code is not there.
            const std::size_t synced = run.count(FrontEndRun::things_list);
            Result<Url> inbox = Url::parse("korvane://localhost/list/inbox");
            if (!inbox || !main.navigate(*inbox)) return (void)state.fail("cannot open the inbox");
            if (!wait_until([&] { return run.count(FrontEndRun::things_list) > synced; }, 60s))
                return (void)state.fail("the inbox's load did not start the window");
            (void)run.wait_quiet(1500ms, 30s);
            (void)main.set_focus();
            run.screenshot("frontend-recovery.png");
            // The recovery view's button reloads the page (a new page load).
            const std::uint64_t generation = main.core()->page_generation();
            if (!state.ok(state.click("main", {"button", "重新加载"}))) return;
            const bool reloaded =
                wait_until([&] { return main.core()->page_generation() != generation; }, 30s);
            if (!reloaded) state.fail("the recovery view's button did not reload the page");
            if (state.window_path("main") != "/list/inbox")
                state.fail("the reload left " + state.window_path("main"));
        },
        [&](app::LaunchOptions& options) { options.assets = &assets->table; });
}

}  // namespace
}  // namespace korvane
