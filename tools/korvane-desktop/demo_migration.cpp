#include "demo_migration.h"

#include <optional>
#include <string>
#include <utility>

#include "desktop/service_environment.h"
#include "desktop/startup_state.h"
#include "desktop/window_labels.h"
#include "framework/window.h"
#include "korvane/build_config.h"
#include "local_page_backend.h"
#include "migration/migration_app.h"
#include "migration/source_caller.h"

namespace korvane::demo {

namespace {

// The target half as the front end's target page will carry it out: the manifest and every blob are
// read back and checked against their SHA-256; a staged run is marked imported and the program
// restarted; after that restart the run is verified. Every outcome goes to the service's "/report".
constexpr const char* kTargetScript = R"JS(
(async () => {
  const api = window.__KORVANE__;
  const CHUNK = 262144;
  const status = document.getElementById("status");
  const show = (line) => {
    const li = document.createElement("li");
    li.textContent = line;
    document.getElementById("steps").appendChild(li);
  };
  const report = (page, body) => fetch(korvaneReportUrl, {
    method: "POST", mode: "no-cors", headers: { "Content-Type": "text/plain" },
    body: JSON.stringify(Object.assign({ page }, body)) });
  const hex = (buffer) => Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, "0")).join("");
  const sha256 = async (bytes) => hex(await crypto.subtle.digest("SHA-256", bytes));
  class StepError extends Error {
    constructor(step, error) { super(step + ": " + error); this.step = step; this.error = error; }
  }
  const call = async (command, args) => {
    try { return await api.invoke(command, args); }
    catch (e) { throw new StepError(command, String(e)); }
  };
  // A byte answer must be exactly `length` integers from 0 to 255.
  const bytesOf = (answer, length, step) => {
    if (!Array.isArray(answer) || answer.length !== length ||
        !answer.every((v) => Number.isInteger(v) && v >= 0 && v <= 255))
      throw new StepError(step, "MIGRATION_MANIFEST_CHUNK_INVALID");
    return Uint8Array.from(answer);
  };

  async function loadManifest(runId) {
    const descriptor = await call("desktop_migration_read_manifest", { runId });
    if (!descriptor || !Number.isSafeInteger(descriptor.size) || descriptor.size <= 0 ||
        typeof descriptor.sha256 !== "string" || !/^[a-f0-9]{64}$/.test(descriptor.sha256))
      throw new StepError("loadManifest", "MIGRATION_MANIFEST_DESCRIPTOR_INVALID");
    const all = new Uint8Array(descriptor.size);
    for (let offset = 0; offset < descriptor.size; offset += CHUNK) {
      const length = Math.min(CHUNK, descriptor.size - offset);
      const answer = await call("desktop_migration_read_manifest_chunk", { runId, offset, length });
      all.set(bytesOf(answer, length, "loadManifest"), offset);
    }
    if (await sha256(all) !== descriptor.sha256)
      throw new StepError("loadManifest", "MIGRATION_MANIFEST_HASH_MISMATCH");
    const manifest = JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(all));
    return { descriptor, manifest };
  }

  async function readBlobs(runId, manifest) {
    const blobs = [];
    for (const blob of manifest.blobs || []) {
      const bytes = new Uint8Array(blob.size);
      for (const piece of blob.chunks) {
        const answer = await call("desktop_migration_read_chunk",
                                  { runId, fileId: blob.id, offset: piece.offset, length: piece.size });
        const chunk = bytesOf(answer, piece.size, "desktop_migration_read_chunk");
        if (await sha256(chunk) !== piece.sha256)
          throw new StepError("desktop_migration_read_chunk",
                              "blob " + blob.id + " differs at " + piece.offset);
        bytes.set(chunk, piece.offset);
      }
      blobs.push({ id: blob.id, size: blob.size, sha256: await sha256(bytes) });
      show("blob " + blob.id + ": " + blob.size + " bytes read back");
    }
    return blobs;
  }

  let context = null;
  try {
    if (!api) throw new StepError("page", "window.__KORVANE__ is missing");
    context = await call("desktop_migration_target_context", {});
    show("context: " + JSON.stringify(context));
    const runId = context.runId;
    if (context.phase === "exporting") {
      status.textContent = "the run is still being exported";
      await report("migration-target-waiting", { context });
      return;
    }
    // The manifest is loaded again after every restart.
    const { descriptor, manifest } = await loadManifest(runId);
    show("manifest: " + descriptor.size + " bytes, " + manifest.tables.length + " tables");
    const blobs = await readBlobs(runId, manifest);
    const readBack = { context, descriptor, ownerId: manifest.ownerId,
                       tables: manifest.tables.map((t) => t.name), blobs };
    if (context.phase === "staged") await call("desktop_migration_imported", { runId });
    if (context.phase === "staged" || !context.canVerify) {
      await report("migration-target-imported", readBack);
      status.textContent = "imported; restarting";
      // Never answers: the program starts again and this page with it.
      await call("desktop_migration_restart", { runId });
      return;
    }
    await call("desktop_migration_verified", { runId });
    status.textContent = "verified";
    await report("migration-target-verified", readBack);
  } catch (e) {
    const failure = e instanceof StepError ? { step: e.step, error: e.error } : { step: "page", error: String(e) };
    show("failed: " + JSON.stringify(failure));
    status.textContent = "failed";
    await report("migration-target-failed", { context, failure });
  }
})();
)JS";

// Past its export a run belongs to the target side; a missing, unreadable or foreign run (another
// service origin) starts over on the source side, whose begin replaces it.
bool run_awaits_target(const fw::App& app) {
    Result<migration::Pending> run = migration::load_pending_run(app);
    return run.has_value() && run->phase != migration::RunPhase::Exporting;
}

// The target page's HTML; it reports each outcome to the service's "/report".
std::string migration_target_page() {
    return std::string(
               R"HTML(<!DOCTYPE html><html><head><meta charset="utf-8"><title>Migration target</title></head>
<body style="font: 14px sans-serif; margin: 12px"><h1>Migration target</h1><p id="status">running</p>
<ul id="steps" style="font-family: monospace"></ul><script>
const korvaneReportUrl = "https://)HTML") +
           build_config::kServiceHost + "/report\";\n" + kTargetScript + "</script></body></html>";
}

}  // namespace

std::unique_ptr<fw::Backend> with_migration_target_page(std::unique_ptr<fw::Backend> inner) {
    return with_local_pages(std::move(inner),
                            [](const fw::SchemeRequest& request) -> std::optional<fw::SchemeResponse> {
                                if (request.url.pathname() != migration::kMigrationTargetPath)
                                    return std::nullopt;
                                return html_response(migration_target_page());
                            });
}

Result<void> enter_migration_demo(fw::App& app) {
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

    if (run_awaits_target(app)) {
        Result<fw::WindowHandle> target =
            fw::WindowBuilder(app, desktop::kMigrationTargetWindowLabel,
                              fw::WebviewUrl::app(migration::kMigrationTargetPath))
                .title("Migration target")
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
