#include "demo_sign_in.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "assets/asset_provider.h"
#include "assets/host_dist_table.h"
#include "assets/local_origin.h"
#include "desktop/page_urls.h"
#include "desktop/startup_state.h"
#include "framework/window.h"
#include "korvane/build_config.h"
#include "local_page_backend.h"
#include "migration/local_qualification.h"
#include "migration/migration_app.h"
#include "migration/migration_store.h"

namespace korvane::demo {

namespace {

// The run id of the demo's stand-in activation (32 lowercase hex digits, as a run's).
constexpr const char* kDemoActivationRunId = "00000000000000000000000000de0001";

std::string opener_page() {
    return std::string(R"HTML(<!DOCTYPE html><html><head><meta charset="utf-8"><title>Sign in</title></head>
<body style="font: 14px sans-serif; margin: 12px"><p id="status">Opening the sign-in window…</p><script>
(async () => {
  let entry;
  try { entry = { ok: true, value: await window.__KORVANE__.invoke("desktop_open_login", {}) }; }
  catch (e) { entry = { ok: false, error: String(e) }; }
  document.getElementById("status").textContent =
    "desktop_open_login: " + (entry.ok ? JSON.stringify(entry.value) : entry.error);
  await fetch("https://)HTML") +
           build_config::kServiceHost +
           R"HTML(/report", { method: "POST", mode: "no-cors",
    headers: { "Content-Type": "text/plain" },
    body: JSON.stringify({ page: "open-login", results: { desktop_open_login: entry } }) });
  // In the main window the opener hands over to the front end.
  const next = new URLSearchParams(location.search).get("next");
  if (next === "/today") location.replace(next);
})();
</script></body></html>)HTML";
}

}  // namespace

std::unique_ptr<fw::Backend> with_sign_in_opener(std::unique_ptr<fw::Backend> inner,
                                                 const assets::EmbeddedAssetTable& front_end) {
    auto provider = std::make_shared<const assets::AssetProvider>(front_end);
    return with_local_pages(
        std::move(inner), [provider](const fw::SchemeRequest& request) -> std::optional<fw::SchemeResponse> {
            if (request.url.pathname() == kSignInOpenerPath) return html_response(opener_page());
            return assets::serve_local_origin(*provider, request);
        });
}

Result<void> enter_sign_in_demo(fw::App& app) {
    auto* startup = app.state<desktop::DesktopStartupState>();
    if (startup == nullptr) return Err("no start-up state");
    TRY(startup->phase.with_lock_or("the start-up phase is unavailable", [](desktop::StartupPhase& phase) {
        phase = desktop::StartupPhase::LocalEntry;
    }));
    Result<fw::WindowHandle> opener = fw::WindowBuilder(app, "tray", fw::WebviewUrl::app(kSignInOpenerPath))
                                          .title("Sign in")
                                          .inner_size(360, 120)
                                          .build();
    if (!opener) return Err("cannot build the opener window: " + opener.error());
    return {};
}

Result<void> enter_local_entry_demo(fw::App& app) {
    // A login hand-over qualifies only a host that has completed an offline migration; the demo
    // stands in for one with the activation marker that the migration's verification writes.
    const std::filesystem::path root = TRY(migration::migration_storage_root(app));
    if (!std::filesystem::exists(root / migration::kActivatedFile)) {
        std::error_code created;
        std::filesystem::create_directories(root, created);
        TRY(migration::write_json_atomic(root / migration::kActivatedFile,
                                         migration::activation_marker(kDemoActivationRunId)));
    }
    auto* startup = app.state<desktop::DesktopStartupState>();
    if (startup == nullptr) return Err("no start-up state");
    TRY(startup->phase.with_lock_or("the start-up phase is unavailable", [](desktop::StartupPhase& phase) {
        phase = desktop::StartupPhase::LocalEntry;
    }));
    std::optional<fw::WindowHandle> main = app.get_webview_window("main");
    if (!main) return Err("no main window");
    // A host bound to an identity (an earlier run signed in) goes straight to the planner, which checks
    // the session itself and offers its own sign-in when the service no longer knows it; only a host
    // without one needs the login window.
    const std::string page = migration::load_local_qualification(app).has_value()
                                 ? std::string("/today")
                                 : std::string(kSignInOpenerPath) + "?next=/today";
    Result<Url> url = Url::parse(desktop::local_origin() + page);
    if (!url) return Err("cannot make the URL of " + page);
    if (Result<void> shown = main->navigate(*url); !shown)
        return Err("cannot open " + page + ": " + shown.error());
    return {};
}

}  // namespace korvane::demo
