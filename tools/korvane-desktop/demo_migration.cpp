#include "demo_migration.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "assets/asset_provider.h"
#include "assets/host_dist_table.h"
#include "assets/local_origin.h"
#include "desktop/page_urls.h"
#include "desktop/service_environment.h"
#include "desktop/startup_state.h"
#include "desktop/window_labels.h"
#include "framework/window.h"
#include "korvane/build_config.h"
#include "local_page_backend.h"
#include "migration/migration_app.h"
#include "migration/migration_store.h"
#include "migration/source_caller.h"

namespace korvane::demo {

namespace {

// The demo's look into the migrated origin, the main window's first page once the host is activated:
// it reads the app's own origin back with the migration library and reports, to the service's
// "/report" (page "migration-check"), the markers, the tables' record counts and the SHA-256 of every
// attachment blob, so a test compares them with what the source page sent; then it goes on to
// "/today". It reads before the planner opens on the origin, since the planner's start writes to it
// (it marks the rows the service has not confirmed): read beside it, the counts would depend on
// which came first. The report crosses origins as a simple request (text/plain, no credentials) whose
// answer the service lets any origin read: a report it refused (a body it gave up waiting for on a
// crowded machine) or that got no answer is sent again, a few times, further apart each time, and one
// that never arrived is said on the page, which then stays.
//
// With the query "?prepare" it stands before the target page instead: it leaves a stray permitted key
// on the target origin, as an earlier use of the origin may have, and goes on to the target page.
constexpr const char* kCheckScript = R"JS(
(async () => {
  if (location.search === "?prepare") {
    localStorage.setItem("korvane-ui-preferences", "{\"stray\":true}");
    location.replace("/migration-target.html");
    return;
  }
  const report = async (body) => {
    const text = JSON.stringify(Object.assign({ page: "migration-check" }, body));
    let failure = "";
    for (let attempt = 1; attempt <= 5; attempt++) {
      if (attempt > 1) await new Promise((resolve) => setTimeout(resolve, 1000 * 2 ** (attempt - 2)));
      try {
        const answer = await fetch(korvaneReportUrl, { method: "POST", headers: { "Content-Type": "text/plain" }, body: text });
        if (answer.ok) return true;
        failure = "HTTP " + answer.status;
      } catch (e) {
        failure = String(e);
      }
      console.warn("[migration-check] report try " + attempt + " of 5 failed: " + failure);
    }
    document.body.append(" The report did not arrive: " + failure);
    return false;
  };
  const hex = (buffer) => Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, "0")).join("");
  const request = (r) => new Promise((resolve, reject) => { r.onsuccess = () => resolve(r.result); r.onerror = () => reject(r.error); });
  try {
    const ownerId = localStorage.getItem("korvane-local-kvthings:owner");
    const snapshot = await KorvaneMigrationDatabase.read(indexedDB, localStorage, ownerId);
    const db = await request(indexedDB.open("db"));
    const rows = await request(db.transaction("localThingAttachmentBlobs").objectStore("localThingAttachmentBlobs").getAll());
    db.close();
    const blobs = [];
    for (const row of rows) {
      const data = row.data instanceof Blob ? await row.data.arrayBuffer() : row.data;
      blobs.push({ storageKey: row.storageKey, kind: Object.prototype.toString.call(row.data).slice(8, -1),
                   size: data.byteLength, sha256: hex(await crypto.subtle.digest("SHA-256", data)) });
    }
    const sent = await report({ ok: true, ownerId, run: localStorage.getItem("korvane-desktop-migration:run"),
                                activated: localStorage.getItem("korvane-desktop-migration:activated"),
                                tables: snapshot.manifest.tables.map((t) => [t.name, t.records.length]),
                                nextKeys: snapshot.manifest.tables.filter((t) => t.autoIncrement).map((t) => [t.name, t.nextKey]),
                                localStorage: snapshot.manifest.localStorage, blobs });
    if (sent) location.replace("/today");
  } catch (e) {
    await report({ ok: false, error: String(e && e.message || e) });
  }
})();
)JS";

constexpr const char* kCheckPath = "/demo-migration-check.html";

std::string migration_check_page() {
    return std::string(
               R"HTML(<!DOCTYPE html><html><head><meta charset="utf-8"><title>Migration check</title>
<script src="/migration-database.js"></script></head><body><p>Reading the migrated origin back…</p><script>
const korvaneReportUrl = "https://)HTML") +
           build_config::kServiceHost + "/report\";\n" + kCheckScript + "</script></body></html>";
}

// Demo builds only, for tests and the benchmark:
//   KORVANE_DEMO_MIGRATION_KILL="<command>[:<n>]" kills the process (SIGKILL) when the <n>th call of
//     <command> (the first by default) arrives from a page, before the command runs, so a test can stop
//     a run at a chosen point the way a crash or a power cut would;
//   KORVANE_DEMO_MIGRATION_TRACE=<file> appends "<milliseconds since the epoch> <command>" to the file
//     for every migration command a page calls, so the benchmark can time the run's phases.
class WatchingSink final : public fw::WindowSink {
public:
    explicit WatchingSink(fw::WindowSink& inner) : m_inner(inner) {}
    void on_ipc(fw::IpcRequest request, std::unique_ptr<fw::IpcReply> reply) override {
        trace(request.command);
        if (kill_point_reached(request.command)) std::raise(SIGKILL);
        m_inner.on_ipc(std::move(request), std::move(reply));
    }
    fw::NavigationDecision on_navigation(const Url& url) override { return m_inner.on_navigation(url); }
    void on_new_window(const Url& url) override { m_inner.on_new_window(url); }
    void on_page_load(const fw::PageLoadEvent& event) override { m_inner.on_page_load(event); }
    void on_window_event(const fw::WindowEvent& event) override { m_inner.on_window_event(event); }

private:
    static bool kill_point_reached(const std::string& command) {
        static const std::pair<std::string, long> point = [] {
            const char* value = std::getenv("KORVANE_DEMO_MIGRATION_KILL");
            std::string text = value ? value : "";
            const std::size_t colon = text.find(':');
            if (colon == std::string::npos) return std::pair<std::string, long>(text, 1);
            return std::pair<std::string, long>(text.substr(0, colon), std::atol(text.c_str() + colon + 1));
        }();
        static long seen = 0;
        return !point.first.empty() && command == point.first && ++seen == point.second;
    }
    static void trace(const std::string& command) {
        static const char* const file = std::getenv("KORVANE_DEMO_MIGRATION_TRACE");
        if (file == nullptr || command.rfind("desktop_migration", 0) != 0) return;
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch());
        std::ofstream(file, std::ios::app) << now.count() << ' ' << command << '\n';
    }
    fw::WindowSink& m_inner;
};

// Local entry with the main window on the check page, which goes on to the embedded front end's
// "/today" once it has read the migrated origin and reported it.
Result<void> enter_migrated_planner(fw::App& app) {
    auto* startup = app.state<desktop::DesktopStartupState>();
    if (startup == nullptr) return Err("no start-up state");
    TRY(startup->phase.with_lock_or("the start-up phase is unavailable", [](desktop::StartupPhase& phase) {
        phase = desktop::StartupPhase::LocalEntry;
    }));
    std::optional<fw::WindowHandle> main = app.get_webview_window(desktop::kMainWindowLabel);
    if (!main) return Err("no main window");
    Result<Url> check = Url::parse(desktop::local_origin() + kCheckPath);
    if (!check) return Err("cannot make the address of the check page");
    if (Result<void> shown = main->navigate(*check); !shown)
        return Err("cannot open the check page: " + shown.error());
    if (Result<void> shown = main->show(); !shown)
        return Err("cannot show the main window: " + shown.error());
    return {};
}

// Past its export a run belongs to the target side (its phase); a missing, unreadable or foreign run (another
// service origin) starts over on the source side, whose begin replaces it.
std::optional<migration::RunPhase> target_phase(const fw::App& app) {
    Result<migration::Pending> run = migration::load_pending_run(app);
    if (!run.has_value() || run->phase == migration::RunPhase::Exporting) return std::nullopt;
    return run->phase;
}

}  // namespace

std::unique_ptr<fw::Backend> with_migration_pages(std::unique_ptr<fw::Backend> inner) {
    return with_local_pages(
        std::move(inner),
        [](const fw::SchemeRequest& request) -> std::optional<fw::SchemeResponse> {
            if (request.url.pathname() == kCheckPath) return html_response(migration_check_page());
            static const assets::AssetProvider front_end(assets::host_dist_asset_table());
            return assets::serve_local_origin(front_end, request);
        },
        [](fw::WindowSink& window_sink) -> std::unique_ptr<fw::WindowSink> {
            return std::make_unique<WatchingSink>(window_sink);
        });
}

Result<void> enter_migration_demo(fw::App& app) {
    // A migrated host: the planner from the migrated origin, with the check page beside it.
    const std::filesystem::path root = TRY(migration::migration_storage_root(app));
    if (std::filesystem::exists(root / migration::kActivatedFile)) return enter_migrated_planner(app);

    // The set-up built the main window (hidden: see main.cpp); a start that may still migrate has none.
    if (std::optional<fw::WindowHandle> main = app.get_webview_window(desktop::kMainWindowLabel)) {
        Result<void> destroyed = main->destroy();
        if (!destroyed) return Err("cannot close the main window: " + destroyed.error());
    }
    auto* startup = app.state<desktop::DesktopStartupState>();
    if (startup == nullptr) return Err("no start-up state");
    // The status before the phase, the order the start-up state's readers keep.
    TRY(startup->startup_status.with_lock_or(
        "the start-up status is unavailable",
        [](desktop::StartupStatus& status) { status.fallback_allowed = true; }));
    TRY(startup->phase.with_lock_or("the start-up phase is unavailable", [](desktop::StartupPhase& phase) {
        phase = desktop::StartupPhase::ColdStart;
    }));

    if (std::optional<migration::RunPhase> phase = target_phase(app)) {
        // A staged run is restored on an origin that holds a stray permitted key.
        const std::string first_page = *phase == migration::RunPhase::Staged
                                           ? std::string(kCheckPath) + "?prepare"
                                           : migration::kMigrationTargetPath;
        Result<fw::WindowHandle> target =
            fw::WindowBuilder(app, desktop::kMigrationTargetWindowLabel, fw::WebviewUrl::app(first_page))
                .title("Korvane")
                .inner_size(640, 480)
                .build();
        if (!target) return Err("cannot build the target window: " + target.error());
        return {};
    }
    Result<Url> source = Url::parse(desktop::service_origin(app) + migration::kMigrationSourcePath);
    if (!source) return Err("no source page address: " + source.error());
    Result<fw::WindowHandle> window =
        fw::WindowBuilder(app, desktop::kMigrationSourceWindowLabel, fw::WebviewUrl::external(*source))
            .title("Migration source")
            .inner_size(640, 480)
            .build();
    if (!window) return Err("cannot build the source window: " + window.error());
    return {};
}

}  // namespace korvane::demo
