// An attachment's way up and back on real windows: the application (as the program assembles it, on
// the GTK backend, in this process) in local entry, signed in at the dev service, and a page of the
// app's own origin that uploads a file through the upload commands and reads it back through the
// download commands, bytes as JSON arrays. The dev service authorises both ways and stands in for the
// object storage, whose host the program reaches through its connect-to mapping, as the demo does.
// The page reports what it saw to the dev service.
//
// In process rather than the `korvane` executable, so that the test can sign in, hand the session
// cookie to the program's cookie store and bind the bridge to the signed-in user the way a start-up
// into local entry does; the page then verifies the session through the bridge as the front end does.
//
// Needs the demo configuration (service host on loopback, the dev service's certificate trusted by
// WebKit); in a product configuration the test skips.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/application.h"
#include "base/json.h"
#include "desktop/service_environment.h"
#include "desktop/startup_state.h"
#include "framework/backend.h"
#include "framework/gtk/gtk_backend.h"
#include "framework/window.h"
#include "gtk/build_paths.h"
#include "gtk/dev_service_fixture.h"
#include "korvane/build_config.h"
#include "local_page_backend.h"
#include "net/http_client.h"
#include "session/http_state.h"
#include "support/temp_folder.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPagePath = "/transfer-check.html";
constexpr std::size_t kFileSize = 300'000;

// The page: verifies the session through the bridge, uploads kFileSize bytes of a pattern in chunks,
// reads them back piece by piece, compares, and reports to the service.
std::string transfer_page() {
    return std::string(R"HTML(<!DOCTYPE html><html><head><meta charset="utf-8"><title>Transfer</title></head>
<body><p id="status">Transferring…</p><script>
(async () => {
  const generation = Number(new URLSearchParams(location.search).get("generation"));
  const invoke = (command, args) => window.__KORVANE__.invoke(command, args);
  const size = )HTML") +
           std::to_string(kFileSize) + R"HTML(;
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; i++) bytes[i] = (i * 31 + (i >>> 18)) & 255;
  const results = {};
  try {
    const verified = await invoke("desktop_http_request", { request: {
      requestId: "verify", generation, path: "/api/auth/get-session", method: "GET", headers: [] } });
    results.verified = verified.status;
    await invoke("desktop_attachment_upload_begin", { generation, uploadId: "page-up", metadata: {
      thingId: "t1", attachmentId: "a1", fileName: "hello.bin", contentType: "application/x-check", size } });
    for (let offset = 0; offset < size; offset += 262144) {
      const chunk = Array.from(bytes.subarray(offset, offset + 262144));
      await invoke("desktop_attachment_upload_write", { generation, uploadId: "page-up", offset, bytes: chunk });
    }
    results.key = await invoke("desktop_attachment_upload_finish", { generation, uploadId: "page-up" });
    results.info = await invoke("desktop_attachment_begin", {
      generation, downloadId: "page-down", storageKey: results.key });
    let received = 0, same = true, pieces = 0;
    for (;;) {
      const piece = await invoke("desktop_attachment_read", { generation, downloadId: "page-down" });
      if (piece.done) break;
      pieces++;
      for (const b of piece.bytes) {
        if (received >= size || b !== bytes[received]) same = false;
        received++;
      }
    }
    results.received = received;
    results.pieces = pieces;
    results.same = same && received === size;
  } catch (e) {
    results.error = String(e);
  }
  document.getElementById("status").textContent = JSON.stringify(results);
  await fetch("https://)HTML" +
           std::string(build_config::kServiceHost) + R"HTML(/report", { method: "POST", mode: "no-cors",
    headers: { "Content-Type": "text/plain" }, body: JSON.stringify({ page: "transfer", results }) });
})();
</script></body></html>)HTML";
}

struct SignedIn {
    std::string user_id;
    std::string token;
};

// Signs in at the dev service as a person does on its sign-in page: the user id and session token.
Result<SignedIn> sign_in(const net::NetConfig& config) {
    auto client = net::HttpClient::create(config, {30s, 10s});
    if (!client) return Err("no HTTP client");
    net::Request request;
    request.method = "POST";
    request.url = std::string("https://") + build_config::kServiceHost + "/desktop-login/sign-in";
    request.headers = {{"Content-Type", "application/json"}};
    const std::string body = R"({"name":"Transfer User","password":"x"})";
    request.body = net::Bytes(body.begin(), body.end());
    auto response = client->send(std::move(request), {});
    if (!response) return Err("sign-in failed: " + response.error().detail);
    net::Bytes answer;
    while (true) {
        auto more = response->read_into(answer, {});
        if (!more) return Err("sign-in answer cut");
        if (!*more) break;
    }
    if (response->status() != 200) return Err("sign-in answered " + std::to_string(response->status()));
    const Json payload = Json::parse(std::string(answer.begin(), answer.end()), nullptr, false);
    if (!payload.is_object() || !payload.contains("user") || !payload["user"].value("id", Json()).is_string())
        return Err("no user in the sign-in answer");
    const std::string prefix = "better-auth.session_token=";
    for (const auto& [name, value] : response->headers()) {
        if (!net::header_name_equals(name, "set-cookie") || value.rfind(prefix, 0) != 0) continue;
        const std::size_t end = value.find(';');
        return SignedIn{
            payload["user"]["id"].get<std::string>(),
            value.substr(prefix.size(), end == std::string::npos ? std::string::npos : end - prefix.size())};
    }
    return Err("no session cookie in the sign-in answer");
}

// On the main thread once the program is ready: local entry, the bridge bound to the signed-in user
// (the generation the page gets), the session cookie in the store, then the page in the "tray"
// pop-over's window (a trusted caller of the transfer commands).
Result<void> open_transfer_page(fw::App& app, const SignedIn& user) {
    auto* startup = app.state<desktop::DesktopStartupState>();
    if (startup == nullptr) return Err("no start-up state");
    TRY(startup->phase.with_lock_or("the start-up phase is unavailable", [](desktop::StartupPhase& phase) {
        phase = desktop::StartupPhase::LocalEntry;
    }));
    const std::uint64_t generation =
        TRY(session::qualify_http_state(app, user.user_id, desktop::service_origin(app)));
    fw::Cookie cookie;
    cookie.name = "better-auth.session_token";
    cookie.value = user.token;
    cookie.domain = build_config::kServiceHost;
    cookie.host_only = true;
    cookie.path = "/";
    cookie.secure = true;
    cookie.http_only = true;
    return app.post_set_cookie(cookie, [app, generation](Result<void> stored) {
        if (!stored) {
            app.exit(2);
            return;
        }
        app.post([app, generation] {
            const std::string path = std::string(kPagePath) + "?generation=" + std::to_string(generation);
            if (!fw::WindowBuilder(app, "tray", fw::WebviewUrl::app(path))
                     .title("Transfer")
                     .inner_size(360, 160)
                     .build())
                app.exit(3);
        });
    });
}

TEST(DesktopProgram, APageOfTheAppsOriginUploadsAFileAndReadsItBack) {
    std::optional<devservice::DevServiceOptions> service_options = gtk::testing::demo_service_options();
    if (!service_options) GTEST_SKIP() << "needs the demo configuration (KORVANE_DEV_TRUST_CERT)";
    const std::string cert = build_config::kDevTrustCert;
    auto service = devservice::DevService::start(*service_options);
    ASSERT_TRUE(service) << service.error();

    net::NetConfig net;
    net.ca_bundle_path = cert;
    net.proxy = net::ProxyPolicy::Direct;
    // The dev service also stands in for the object storage, whose host the transfers address.
    net.connect_to.push_back(std::string("bucket-1.cos.region-1.") + build_config::kStorageDomain +
                             ":443:127.0.0.1:443");
    Result<SignedIn> user = sign_in(net);
    ASSERT_TRUE(user) << user.error();

    // A private home for the app's folders, WebKit's data and the single-instance lock.
    test::TempFolder home{"korvane-gtk-transfer"};
    gtk::testing::PrivateHome private_home(home.path());

    app::LaunchOptions options = app::default_launch_options({gtk::testing::build::kDesktopExe});
    const std::string home_text = home.path().string();
    options.env = [home_text](const std::string& name) -> std::optional<std::string> {
        if (name == "HOME") return home_text;
        return std::nullopt;
    };
    options.net = net;

    std::mutex app_mutex;  // the handle is set on the loop's thread and used by the watcher
    std::optional<fw::App> app;
    std::atomic<bool> ended{false};
    std::vector<std::string> ready_errors;
    options.on_built = [&](const fw::App& built) {
        std::lock_guard lock(app_mutex);
        app = built;
    };
    options.on_run_event = [&](fw::App& running, const fw::RunEvent& event) {
        if (event.kind != fw::RunEventKind::Ready) return;
        if (Result<void> opened = open_transfer_page(running, *user); !opened) {
            ready_errors.push_back(opened.error());
            running.exit(1);
        }
    };

    // Ends the app once the page has reported (or the time is up): the test's own thread runs the loop.
    std::optional<Json> report;
    std::thread watcher([&] {
        const auto deadline = std::chrono::steady_clock::now() + 180s;
        while (!ended && !report && std::chrono::steady_clock::now() < deadline)
            report = (*service)->wait_for_report("transfer", 200ms);
        std::lock_guard lock(app_mutex);
        if (!ended && app) app->exit(0);
    });
    const int code = app::run_application(
        demo::with_local_pages(gtk::make_gtk_backend(),
                               [](const fw::SchemeRequest& request) -> std::optional<fw::SchemeResponse> {
                                   if (request.url.pathname() != kPagePath) return std::nullopt;
                                   return demo::html_response(transfer_page());
                               }),
        options);
    ended = true;
    watcher.join();

    EXPECT_EQ(code, 0);
    EXPECT_TRUE(ready_errors.empty()) << ready_errors.front();
    ASSERT_TRUE(report) << "the page did not report";
    SCOPED_TRACE(report->dump(2));
    const Json& results = report->at("results");
    EXPECT_FALSE(results.contains("error"));
    EXPECT_EQ(results.value("verified", Json()), 200);
    EXPECT_EQ(results.value("key", Json()), "things/" + user->user_id + "/t1/a1");
    EXPECT_EQ(results.value("info", Json()),
              (Json{{"contentType", "application/x-check"}, {"expectedSize", kFileSize}}));
    EXPECT_EQ(results.value("received", Json()), kFileSize);
    EXPECT_EQ(results.value("same", Json()), true);
}

}  // namespace
}  // namespace korvane
