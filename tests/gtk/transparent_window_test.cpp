// Transparent windows (the pop-overs) on real X servers: without a compositing manager the window's
// pixels are what the screen shows, so a see-through window would be a black box; with one started
// or stopped while the window exists, the window follows.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <string>

#include "framework/app.h"
#include "framework/gtk/gtk_backend.h"
#include "gtk/gtk_test_support.h"
#include "support/temp_folder.h"

namespace korvane::gtk {
namespace {

using namespace std::chrono_literals;

// A pop-over's page: a transparent document with a line of text, as the service's pop-over pages are.
constexpr const char* kPopoverPage = R"HTML(<!doctype html>
<html style="background:transparent"><body style="background:transparent;margin:0;font:14px sans-serif">
<p>Quick add</p>
<script>requestAnimationFrame(() => requestAnimationFrame(() => window.__KORVANE__.invoke("painted", {})));</script>
</body></html>)HTML";

constexpr int kLeft = 120;
constexpr int kTop = 90;
constexpr int kWidth = 320;
constexpr int kHeight = 240;

// The share of the pop-over's screen area that is black, read from the root window (what a person
// sees on a screen without a compositor).
double black_share_on_screen() {
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), kLeft, kTop, kWidth, kHeight);
    if (shot == nullptr) return 1.0;
    const int channels = gdk_pixbuf_get_n_channels(shot);
    const int stride = gdk_pixbuf_get_rowstride(shot);
    const guchar* pixels = gdk_pixbuf_get_pixels(shot);
    long black = 0;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const guchar* p = pixels + y * stride + x * channels;
            if (p[0] < 24 && p[1] < 24 && p[2] < 24) ++black;
        }
    }
    g_object_unref(shot);
    return static_cast<double>(black) / (kWidth * kHeight);
}

GtkWidget* popover_toplevel() {
    GtkWidget* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) {
        if (gtk_widget_get_visible(GTK_WIDGET(item->data))) found = GTK_WIDGET(item->data);
    }
    g_list_free(toplevels);
    return found;
}

bool drawn_see_through(GtkWidget* window) {
    return gtk_widget_get_visual(window) == gdk_screen_get_rgba_visual(gtk_widget_get_screen(window));
}

// A compositing manager on the test's X server, stopped by the destructor.
class Compositor {
public:
    Compositor() {
        gchar* path = g_find_program_in_path("xcompmgr");
        if (path == nullptr) return;
        char* argv[] = {path, nullptr};
        g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &m_pid, nullptr);
        g_free(path);
    }
    ~Compositor() { stop(); }
    bool started() const { return m_pid != 0; }
    void stop() {
        if (m_pid == 0) return;
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
        g_spawn_close_pid(m_pid);
        m_pid = 0;
    }

private:
    GPid m_pid = 0;
};

class TransparentWindow : public ::testing::Test {
protected:
    void SetUp() override { testing::init_gtk_once(); }

    // Runs an app whose one window is built as the shell builds its pop-overs, and calls `painted` on
    // the main loop once the page has been drawn; `painted` ends the app.
    int run_popover(const std::function<void(const fw::App&)>& painted) {
        fw::Builder builder;
        const std::string data = (m_dir.path() / "data").string();
        builder.environment([data](const std::string& name) -> std::optional<std::string> {
            if (name == "HOME" || name == "XDG_DATA_HOME" || name == "XDG_CONFIG_HOME") return data;
            return std::nullopt;
        });
        builder.register_scheme("korvane", [](const fw::SchemeRequest&) {
            const std::string page = kPopoverPage;
            return fw::SchemeResponse{
                200, {{"Content-Type", "text/html; charset=utf-8"}}, fw::Bytes(page.begin(), page.end())};
        });
        builder.invoke_handler([&painted](fw::Invoke& invoke) {
            invoke.responder.resolve("null");
            if (invoke.command == "painted") painted(invoke.webview.app());
            return true;
        });
        builder.setup([](fw::App& app) -> Result<void> {
            TRY(fw::WindowBuilder(app, "quick-add", fw::WebviewUrl::app("index.html"))
                    .inner_size(kWidth, kHeight)
                    .position(kLeft, kTop)
                    .decorations(false)
                    .resizable(false)
                    .skip_taskbar(true)
                    .always_on_top(true)
                    .transparent(true)
                    .visible(true)
                    .build());
            return {};
        });
        fw::AppConfig config = testing::single_window_config("index.html", kWidth, kHeight);
        config.windows.clear();
        auto app = builder.build(config, make_gtk_backend());
        if (!app) {
            ADD_FAILURE() << app.error();
            return -1;
        }
        const int code = testing::run_with_watchdog(*app, std::chrono::seconds(40));
        return code;
    }

    test::TempFolder m_dir{"korvane-gtk"};
};

TEST_F(TransparentWindow, IsDrawnOnAnOpaqueBackgroundWithoutACompositor) {
    ASSERT_FALSE(gdk_screen_is_composited(gdk_screen_get_default()));
    double black = 1.0;
    bool see_through = true;
    const int code = run_popover([&](const fw::App& app) {
        see_through = drawn_see_through(popover_toplevel());
        // The page has been drawn; the X server may take a moment to show it.
        testing::spin_until([&] { return (black = black_share_on_screen()) < 0.2; }, 10s);
        app.exit(0);
    });
    ASSERT_EQ(code, 0);
    EXPECT_FALSE(see_through);
    EXPECT_LT(black, 0.2) << "the pop-over shows as a black box";
}

TEST_F(TransparentWindow, FollowsACompositingManagerThatStartsAndStops) {
    Compositor compositor;
    if (!compositor.started()) GTEST_SKIP() << "xcompmgr is not installed (scripts/setup installs it)";
    GdkScreen* screen = gdk_screen_get_default();
    ASSERT_TRUE(testing::spin_until([&] { return gdk_screen_is_composited(screen) != FALSE; }, 15s));

    bool see_through_composited = false;
    bool see_through_after = true;
    double black_after = 1.0;
    const int code = run_popover([&](const fw::App& app) {
        GtkWidget* window = popover_toplevel();
        see_through_composited = drawn_see_through(window);
        compositor.stop();
        testing::spin_until([&] { return !gdk_screen_is_composited(screen); }, 15s);
        // The window comes back drawn on an opaque background, and shown again.
        testing::spin_until(
            [&] {
                GtkWidget* now = popover_toplevel();
                return now != nullptr && !drawn_see_through(now) &&
                       (black_after = black_share_on_screen()) < 0.2;
            },
            15s);
        see_through_after = popover_toplevel() == nullptr || drawn_see_through(popover_toplevel());
        app.exit(0);
    });
    ASSERT_EQ(code, 0);
    EXPECT_TRUE(see_through_composited);
    EXPECT_FALSE(see_through_after);
    EXPECT_LT(black_after, 0.2);
}

}  // namespace
}  // namespace korvane::gtk
