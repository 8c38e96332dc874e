// The front end's settings and recovery in the real engine: the application (as the program assembles
// it, on the GTK backend, in this process) with the front end from the asset table, against the dev
// service, signed in by itself into local entry.
//
//   - the settings dialog's AI-tools tab connects Claude on this computer: the dev service issues a
//     device and key, and the program writes the hook into Claude's settings file, the hook script and
//     the credentials under the walk's own home folder;
//   - a page whose code does not load (its chunk taken out of the asset table) shows the recovery view
//     in the main window, whose reload button reloads the page.
//
// The walks use the keyboard only (the dialog's tabs take the arrow keys; the recovery view's button
// has the focus), so that no place on the screen is assumed. Screenshots go to
// <build>/test-artifacts/frontend-ai-tools.png and frontend-recovery.png. Needs the demo
// configuration; in a product configuration it skips.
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
