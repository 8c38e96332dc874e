// What the real-window walks of the embedded front end share: the application (as the program
// assembles it, on the GTK backend, in the test's process) started into local entry against the dev
// service, a walker thread that drives it from outside with xdotool and watches the service, and the
// service-side views the walks wait on (request counts, reports, quiet periods).
//
// The walks name what they click and wait for in the pages (page_probe.h), never places or times.
//
// Threads: run_front_end_walk on the test's thread, which runs the application's loop; the walk runs
// on a thread of its own and reaches the application only through FrontEndWalk.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/application.h"
#include "assets/host_dist_table.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/url.h"
#include "demo_sign_in.h"
#include "dev_service.h"
#include "framework/app_core.h"
#include "framework/gtk/gtk_backend.h"
#include "gtk/build_paths.h"
#include "gtk/gtk_test_support.h"
#include "gtk/page_probe.h"
#include "korvane/build_config.h"
#include "net/http_client.h"
#include "support/wait.h"

namespace korvane::gtk::testing {

// The dev service's user id for a name (docs/dev-service.md).
inline std::string dev_user_id(const std::string& name) {
    return "dev-" + sha256_hex(name).substr(0, 20);
}

// Waits for `done` up to `timeout`, checking every 100 ms (the state lives in another process or
// thread, with nothing to wait on).
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return test::poll_until(done, timeout, std::chrono::milliseconds(100));
}

inline int run_command(const std::string& command) {
    return std::system(command.c_str());
}

// A picture of the whole X screen into <build>/test-artifacts/`name`.
inline void screenshot(const std::string& name) {
    const std::filesystem::path dir = build::kTestArtifactDir;
    std::filesystem::create_directories(dir);
    (void)run_command("import -window root '" + (dir / name).string() + "' 2>/dev/null");
}

// The dev service as the walks watch it.
class FrontEndRun {
public:
    explicit FrontEndRun(devservice::DevService& service) : m_service(service) {}

    std::size_t count(const std::function<bool(const devservice::DevRequest&)>& match) const {
        std::size_t n = 0;
        for (const auto& request : m_service.api_requests())
            if (match(request)) ++n;
        return n;
    }
    static bool from_pages(const devservice::DevRequest& request) {
        return request.header("Origin").value_or("").rfind("korvane://", 0) == 0;
    }
    static bool things_list(const devservice::DevRequest& request) {
        return request.path.rfind("/api/trpc/", 0) == 0 &&
               request.path.find("things.list") != std::string::npos;
    }
    static bool sync_stream(const devservice::DevRequest& request) {
        return from_pages(request) && request.path == "/api/sync/events";
    }
    // Waits for the login window's sign-in and the planner's first sync request after the hand-over.
    // The sign-in is counted at the service: the login page's report, which comes after its confirm,
    // can be cut off by the hand-over closing the window.
    Result<void> signed_in() const {
        using namespace std::chrono_literals;
        if (!wait_until([&] { return m_service.sign_ins() > 0; }, 90s)) return Err(std::string("no sign-in"));
        if (!wait_until([&] { return count(things_list) > 0; }, 60s))
            return Err(std::string("no sync after the hand-over"));
        return {};
    }
    std::size_t api_request_count() const { return m_service.api_requests().size(); }
    // The paths of the requests after the first `from` ones (for failure messages).
    std::string paths_since(std::size_t from) const {
        const std::vector<devservice::DevRequest> requests = m_service.api_requests();
        std::string paths;
        for (std::size_t i = from; i < requests.size(); ++i)
            paths += requests[i].method + " " + requests[i].path + "; ";
        return paths;
    }
    std::optional<devservice::DevRequest> first_since(
        std::size_t from, const std::function<bool(const devservice::DevRequest&)>& match) const {
        const std::vector<devservice::DevRequest> requests = m_service.api_requests();
        for (std::size_t i = from; i < requests.size(); ++i)
            if (match(requests[i])) return requests[i];
        return std::nullopt;
    }
    // Waits until no "/api/" request has arrived for `quiet` (the pages' syncs and their debounced
    // refetches have run), up to `timeout`.
    bool wait_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) const {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + timeout;
        std::size_t seen = api_request_count();
        auto since = Clock::now();
        while (Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const std::size_t now_seen = api_request_count();
            if (now_seen != seen) {
                seen = now_seen;
                since = Clock::now();
            } else if (Clock::now() - since >= quiet) {
                return true;
            }
        }
        return false;
    }
    // A POST to one of the dev service's test endpoints.
    bool post(const std::string& path) const {
        net::NetConfig config;
        config.ca_bundle_path = build_config::kDevTrustCert;
        config.proxy = net::ProxyPolicy::Direct;
        auto client = net::HttpClient::create(config, {std::chrono::seconds(10), std::chrono::seconds(10)});
        if (!client) return false;
        net::Request request;
        request.method = "POST";
        request.url = std::string("https://") + build_config::kServiceHost + path;
        request.headers = {{"Content-Type", "application/json"}};
        request.body = net::Bytes{'{', '}'};
        auto response = client->send(std::move(request), {});
        if (!response) {
            ADD_FAILURE() << path << ": " << response.error().detail;
            return false;
        }
        return response->status() == 204;
    }

    // Kept so that existing walks read as before.
    void screenshot(const std::string& name) const { testing::screenshot(name); }

private:
    devservice::DevService& m_service;
};

// The planner's input for a new thing; it has the focus once a list page ("/today") has loaded.
inline const PageElement kAddThingInput{"input", "添加任务，回车保存"};

// What a walk changes in the start.
struct FrontEndStart {
    // The launch options once the walk's defaults are set (the file an update replaces, ...).
    std::function<void(app::LaunchOptions&)> options;
    // Wraps the backend (the GTK backend with the sign-in opener's page), e.g. in a RestartRecorder.
    std::function<std::unique_ptr<fw::Backend>(std::unique_ptr<fw::Backend>)> backend;
};

// The running application as the walker sees it, and the walk's failures.
class FrontEndWalk {
public:
    std::optional<fw::App> app() const {
        std::lock_guard lock(m_app_mutex);
        return m_app;
    }
    std::optional<fw::WindowHandle> window(const char* label) const {
        std::optional<fw::App> running = app();
        if (!running) return std::nullopt;
        return running->get_webview_window(label);
    }
    // The window's page path and query ("" without the window).
    std::string window_path(const char* label) const {
        std::optional<fw::WindowHandle> found = window(label);
        if (!found) return "";
        Result<Url> url = found->url();
        return url ? url->pathname() + url->search() : "";
    }
    bool visible(const char* label) const {
        std::optional<fw::WindowHandle> found = window(label);
        if (!found) return false;
        Result<bool> shown = found->is_visible();
        return shown && *shown;
    }
    // Clicks the element of the window's page with the pointer once it can be clicked (page_probe.h).
    Result<void> click(const char* label, const PageElement& element,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        std::optional<fw::WindowHandle> found = window(label);
        if (!found) return Err(std::string("no window ") + label);
        return click_element(*found, element, timeout);
    }
    // Waits until the window's page holds `condition` (a JavaScript expression).
    Result<void> wait_for(const char* label, const std::string& condition,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        std::optional<fw::WindowHandle> found = window(label);
        if (!found) return Err(std::string("no window ") + label);
        return wait_for_page(*found, condition, timeout);
    }
    // Waits until the window's page has the keyboard focus, on `element` when one is named.
    Result<void> wait_for_focus(const char* label, const PageElement& element = {},
                                std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        std::optional<fw::WindowHandle> found = window(label);
        if (!found) return Err(std::string("no window ") + label);
        return element.css.empty() ? testing::wait_for_focus(*found, timeout)
                                   : testing::wait_for_focus(*found, element, timeout);
    }
    // A screenshot of the X screen once the window's page has drawn what it holds now (a screenshot
    // checks nothing, so a page that does not answer only goes unwaited).
    void screenshot_after_frame(const char* label, const std::string& name) const {
        if (std::optional<fw::WindowHandle> found = window(label)) (void)wait_for_frame(*found);
        screenshot(name);
    }
    // Focuses the window as a window manager would (the tests run without one) and waits until its
    // page has the keyboard: with the focus on no window the X server drops key presses, global
    // shortcuts included.
    Result<void> focus(const char* label, const PageElement& element = {}) const {
        std::optional<fw::WindowHandle> found = window(label);
        if (!found) return Err(std::string("no window ") + label);
        TRY(found->set_focus());
        return wait_for_focus(label, element);
    }
    // Records a failure (reported when the application has ended); answers false for `return fail(...)`.
    bool fail(const std::string& what) {
        std::lock_guard lock(m_failures_mutex);
        m_failures.push_back(what);
        return false;
    }
    // Records the step's failure; answers whether it went well (`if (!ok(click(...))) return false;`).
    bool ok(const Result<void>& step) { return step ? true : fail(step.error()); }
    std::vector<std::string> failures() const {
        std::lock_guard lock(m_failures_mutex);
        return m_failures;
    }

private:
    friend int run_front_end_walk(const std::filesystem::path&, const std::function<void(FrontEndWalk&)>&,
                                  FrontEndWalk&, const FrontEndStart&);
    mutable std::mutex m_app_mutex;  // the handle is set on the loop's thread and used by the walker
    std::optional<fw::App> m_app;
    mutable std::mutex m_failures_mutex;  // the loop's thread and the walker both add failures
    std::vector<std::string> m_failures;
};

// Runs the application with a private `home` into local entry against the service (the opener page,
// then the front end; the dev service should sign in by itself), runs `walk` on a thread of its own
// and ends the application when the walk returns. `start` may change the launch options last (e.g.
// the asset table) and wrap the backend. Answers the application's exit code.
inline int run_front_end_walk(const std::filesystem::path& home,
                              const std::function<void(FrontEndWalk&)>& walk, FrontEndWalk& state,
                              const FrontEndStart& start = {}) {
    PrivateHome private_home(home);
    app::LaunchOptions options = app::default_launch_options({build::kDesktopExe});
    const std::string home_text = home.string();
    options.env = [home_text](const std::string& name) -> std::optional<std::string> {
        if (name == "HOME") return home_text;
        return std::nullopt;
    };
    options.net.ca_bundle_path = build_config::kDevTrustCert;
    options.net.proxy = net::ProxyPolicy::Direct;
    // The dev service also stands in for the object storage, whose host the transfers address (the
    // demo program maps it the same way).
    options.net.connect_to.push_back(std::string("bucket-1.cos.region-1.") + build_config::kStorageDomain +
                                     ":443:127.0.0.1:443");
    options.on_built = [&](const fw::App& built) {
        std::lock_guard lock(state.m_app_mutex);
        state.m_app = built;
    };
    options.on_run_event = [&](fw::App& running, const fw::RunEvent& event) {
        if (event.kind != fw::RunEventKind::Ready) return;
        if (Result<void> entered = demo::enter_local_entry_demo(running); !entered) {
            state.fail("enter: " + entered.error());
            running.exit(1);
        }
    };
    if (start.options) start.options(options);
    // The opener serves the front end of the table the options name (a walk may give its own).
    const assets::EmbeddedAssetTable& front_end =
        options.assets != nullptr ? *options.assets : assets::host_dist_asset_table();
    std::unique_ptr<fw::Backend> backend = demo::with_sign_in_opener(make_gtk_backend(), front_end);
    if (start.backend) backend = start.backend(std::move(backend));
    std::atomic<bool> ended{false};
    std::thread walker([&] {
        walk(state);
        std::lock_guard lock(state.m_app_mutex);
        if (!ended && state.m_app) state.m_app->exit(0);
    });
    const int code = app::run_application(std::move(backend), options);
    {
        std::lock_guard lock(state.m_app_mutex);
        ended = true;
    }
    walker.join();
    // The application's tasks (the pages' sync streams) hold it too: they end here, so that the last
    // reference, and with it the windows that a restart leaves standing, goes on this thread.
    if (std::optional<fw::App> ended_app = state.app()) {
        ended_app->runtime().abort_all();
        if (!ended_app->runtime().wait_idle(std::chrono::seconds(30)))
            state.fail("the application's tasks did not end within 30 s of its loop");
    }
    return code;
}

// Runs the walk as run_front_end_walk does and makes its outcome the test's: every failure the walk
// recorded, and an end of the application other than the walk's.
inline void expect_walk(const std::filesystem::path& home, const std::function<void(FrontEndWalk&)>& walk,
                        const FrontEndStart& start = {}) {
    FrontEndWalk state;
    const int code = run_front_end_walk(home, walk, state, start);
    EXPECT_EQ(code, 0) << "the application did not stay until the walk ended";
    for (const std::string& failure : state.failures())
        ADD_FAILURE() << failure;
}

}  // namespace korvane::gtk::testing
