// A window whose web process ends (killed here, as a crash or the memory limit would end it) shows the
// app's page for it, with the page's address and what happened; the first time it loads the page
// again on its own, and the page, back in a new web process, has its page API. When the web process
// ends again within a minute the app's page stays until the person reloads (F5). Every window follows
// its own web process; each end is one line on stderr with WebKit's reason.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "base/json.h"
#include "framework/app.h"
#include "gtk/gtk_test_support.h"
#include "support/temp_folder.h"

namespace korvane::gtk {
// Named: the tests of this folder are compiled as one unit.
namespace web_process_ended_test {
namespace {

// The webview of the toplevel window titled `title` (the window's, not the page's title).
WebKitWebView* view_of(const std::string& title) {
    WebKitWebView* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) {
        const char* text = gtk_window_get_title(GTK_WINDOW(item->data));
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
        if (text != nullptr && title == text && child != nullptr && WEBKIT_IS_WEB_VIEW(child))
            found = WEBKIT_WEB_VIEW(child);
    }
    g_list_free(toplevels);
    return found;
}

// Ends every web process this process started, as a crash would; not those of the other runs of this
// test executable that ctest runs beside it.
void kill_web_processes() {
    for (pid_t pid : testing::children_of(::getpid())) {
        std::error_code error;
        const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
        if (!error && exe.filename() == "WebKitWebProcess") ::kill(pid, SIGKILL);
    }
}

// The app's page in this test: it says what it was told through its page API and, when told to, then
// loads the page again.
constexpr const char* kEndedPage = R"(<!doctype html><title>ended</title><script>
  const ended = window.__KORVANE_ENDED__;
  window.__KORVANE__.invoke("ended", ended).then(() => { if (ended.reloading) location.replace(ended.url); });
</script>)";

class WebProcessEnded : public ::testing::Test {
protected:
    void SetUp() override { testing::init_gtk_once(); }

    fw::Builder builder() {
        fw::Builder b;
        b.environment(testing::only_environment({{"HOME", m_dir.path().string()}}));
        b.register_scheme("korvane", [](const fw::SchemeRequest&) {
            return testing::html_page(
                "<!doctype html><title>page</title><script>window.__KORVANE__.invoke('ready', {})</script>");
        });
        b.web_process_ended_page(kEndedPage);
        return b;
    }

    test::TempFolder m_dir{"korvane-gtk"};
};

TEST_F(WebProcessEnded, TheWindowShowsTheAppsPageAndLoadsThePageAgainOnceAMinute) {
    ScopedDiagCapture diagnostics;
    std::map<std::string, int> ready;                // window label -> pages that reported ready
    std::map<std::string, std::vector<Json>> ended;  // window label -> what the app's page was told
    // Each step acts once its condition holds; the loop ends after the last.
    struct Step {
        std::function<bool()> when;
        std::function<void(fw::App&)> act;
    };
    const std::string url = "korvane://localhost/index.html";
    int ready_at_reload = 0;
    std::vector<Step> steps{
        {[&] { return ready["main"] == 1 && ready["second"] == 1; }, [&](fw::App&) { kill_web_processes(); }},
        // Loaded again on their own, with the page API of a new web process.
        {[&] { return ready["main"] == 2 && ready["second"] == 2; },
         [&](fw::App&) { webkit_web_view_terminate_web_process(view_of("main")); }},
        // Within a minute: the app's page stays until F5.
        {[&] { return ended["main"].size() == 2; },
         [&](fw::App&) {
             ready_at_reload = ready["main"];
             GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view_of("main")));
             testing::point_into(window);
             testing::press_keys({"F5"});
         }},
        {[&] { return ready["main"] == 3; }, [](fw::App& app) { app.exit(0); }},
    };
    std::size_t next = 0;

    auto b = builder();
    b.invoke_handler([&](fw::Invoke& invoke) {
        if (invoke.command == "ready") ++ready[invoke.webview.label()];
        if (invoke.command == "ended") ended[invoke.webview.label()].push_back(invoke.payload.json());
        invoke.responder.resolve("null");
        return true;
    });
    const auto open = [&](fw::App& app) -> Result<void> {
        // Side by side, so that the pointer that F5 follows is over the main window alone.
        for (const auto& [label, x] : {std::pair{"main", 0.0}, std::pair{"second", 400.0}}) {
            TRY(fw::WindowBuilder(app, label, fw::WebviewUrl::app("index.html"))
                    .title(label)
                    .inner_size(320, 240)
                    .position(x, 0)
                    .build());
        }
        struct Driver {
            std::vector<Step>* steps;
            std::size_t* next;
            fw::App app;
        };
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, 20,
            [](gpointer data) -> gboolean {
                auto* driver = static_cast<Driver*>(data);
                if (*driver->next < driver->steps->size() && (*driver->steps)[*driver->next].when()) {
                    (*driver->steps)[(*driver->next)++].act(driver->app);
                }
                return *driver->next < driver->steps->size() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
            },
            new Driver{&steps, &next, app}, [](gpointer data) { delete static_cast<Driver*>(data); });
        return {};
    };
    EXPECT_EQ(testing::run_opening(b, open, std::chrono::seconds(50)), 0) << "stopped at step " << next;

    // The app's page told each window what happened and where; the second end within a minute was
    // not loaded again before F5.
    const auto told = [&](const char* reason, bool reloading) {
        return Json{{"url", url}, {"reason", reason}, {"reloading", reloading}};
    };
    EXPECT_EQ(ended["main"], (std::vector<Json>{told("crashed", true), told("ended", false)}));
    EXPECT_EQ(ended["second"], (std::vector<Json>{told("crashed", true)}));
    EXPECT_EQ(ready_at_reload, 2);
    std::vector<std::string> ended_lines;
    for (const std::string& line : diagnostics.lines()) {
        if (line.find("the web process of") != std::string::npos) ended_lines.push_back(line);
    }
    // The two windows' first ends come in either order.
    std::sort(ended_lines.begin(), ended_lines.end());
    const std::string main_line = "[page] main: the web process of " + url + " ended (";
    EXPECT_EQ(
        ended_lines,
        (std::vector<std::string>{
            main_line + "crashed); loading the page again",
            main_line + "terminated-by-api); it ended twice within a minute, the page waits for a reload",
            "[page] second: the web process of " + url + " ended (crashed); loading the page again",
        }));
}

}  // namespace
}  // namespace web_process_ended_test
}  // namespace korvane::gtk
