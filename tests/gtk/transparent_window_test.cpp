// Transparent windows (the pop-overs) on real X servers: without a compositing manager the window's
// pixels are what the screen shows, so a see-through window would be a black box; with one started
// or stopped while the window exists, the window follows.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>

#include "framework/app.h"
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

// The quick-add page of the front end: a transparent document with a small card (the dialog) in it.
constexpr const char* kCardPage = R"HTML(<!doctype html>
<html style="background:transparent"><body style="background:transparent;margin:0">
<div role="dialog" style="position:absolute;left:40px;top:60px;width:200px;height:80px;background:rgb(48,96,192)"></div>
<script>requestAnimationFrame(() => requestAnimationFrame(() => window.__KORVANE__.invoke("painted", {})));</script>
</body></html>)HTML";

constexpr int kLeft = 120;
constexpr int kTop = 90;
constexpr int kWidth = 320;
constexpr int kHeight = 240;

bool is_black(const guchar* p) {
    return p[0] < 24 && p[1] < 24 && p[2] < 24;
}
bool is_white(const guchar* p) {
    return p[0] > 240 && p[1] > 240 && p[2] > 240;
}
bool is_card(const guchar* p) {
    return std::abs(p[0] - 48) < 8 && std::abs(p[1] - 96) < 8 && std::abs(p[2] - 192) < 8;
}

// The share of the screen's pixels in (x, y, width, height), relative to the pop-over, that `match`
// (all of them when the screen cannot be read).
double share_of_popover(int x, int y, int width, int height, bool (*match)(const guchar*)) {
    return testing::share_on_screen(kLeft + x, kTop + y, width, height, match).value_or(1.0);
}

// The share of the pop-over's screen area that is black (what a person sees on a screen without a
// compositor where a see-through window is drawn without one).
double black_share_on_screen() {
    return share_of_popover(0, 0, kWidth, kHeight, is_black);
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
    int run_popover(const std::function<void(const fw::App&)>& painted, const char* page = kPopoverPage,
                    std::string shape = {}) {
        fw::Builder builder;
        const std::string data = (m_dir.path() / "data").string();
        builder.environment(
            testing::only_environment({{"HOME", data}, {"XDG_DATA_HOME", data}, {"XDG_CONFIG_HOME", data}}));
        builder.register_scheme("korvane", [text = std::string(page)](const fw::SchemeRequest&) {
            return testing::html_page(text);
        });
        builder.invoke_handler([&painted](fw::Invoke& invoke) {
            invoke.responder.resolve("null");
            if (invoke.command == "painted") painted(invoke.webview.app());
            return true;
        });
        const auto open = [shape](fw::App& app) -> Result<void> {
            TRY(fw::WindowBuilder(app, "quick-add", fw::WebviewUrl::app("index.html"))
                    .inner_size(kWidth, kHeight)
                    .position(kLeft, kTop)
                    .decorations(false)
                    .resizable(false)
                    .skip_taskbar(true)
                    .always_on_top(true)
                    .transparent(true)
                    .opaque_shape(shape)
                    .visible(true)
                    .build());
            return {};
        };
        return testing::run_opening(builder, open, std::chrono::seconds(40));
    }

    test::TempFolder m_dir{"korvane-gtk"};
};

TEST_F(TransparentWindow, IsDrawnOnAnOpaqueBackgroundWithoutACompositor) {
    ASSERT_FALSE(gdk_screen_is_composited(gdk_screen_get_default()));
    double black = 1.0;
    bool see_through = true;
    const int code = run_popover([&](const fw::App& app) {
        see_through = drawn_see_through(testing::shown_toplevel());
        // The page has been drawn; the X server may take a moment to show it.
        testing::spin_until([&] { return (black = black_share_on_screen()) < 0.2; }, 10s);
        app.exit(0);
    });
    ASSERT_EQ(code, 0);
    EXPECT_FALSE(see_through);
    EXPECT_LT(black, 0.2) << "the pop-over shows as a black box";
}

// Without a compositor the window is cut to its page's card: around it the screen behind shows, not a
// slab of the window's opaque background.
TEST_F(TransparentWindow, IsCutToItsPagesCardWithoutACompositor) {
    ASSERT_FALSE(gdk_screen_is_composited(gdk_screen_get_default()));
    double card = 0;
    double white_around = 1;
    const int code = run_popover(
        [&](const fw::App& app) {
            testing::spin_until(
                [&] {
                    card = share_of_popover(40, 60, 200, 80, is_card);
                    white_around = share_of_popover(0, 0, kWidth, 50, is_white);
                    return card > 0.95 && white_around < 0.6;
                },
                10s);
            app.exit(0);
        },
        kCardPage, "[role=\"dialog\"]");
    ASSERT_EQ(code, 0);
    EXPECT_GT(card, 0.95) << "the card is not drawn";
    EXPECT_LT(white_around, 0.6) << "the window's background around the card is shown";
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
        GtkWidget* window = testing::shown_toplevel();
        see_through_composited = drawn_see_through(window);
        compositor.stop();
        testing::spin_until([&] { return !gdk_screen_is_composited(screen); }, 15s);
        // The window comes back drawn on an opaque background, and shown again.
        testing::spin_until(
            [&] {
                GtkWidget* now = testing::shown_toplevel();
                return now != nullptr && !drawn_see_through(now) &&
                       (black_after = black_share_on_screen()) < 0.2;
            },
            15s);
        see_through_after =
            testing::shown_toplevel() == nullptr || drawn_see_through(testing::shown_toplevel());
        app.exit(0);
    });
    ASSERT_EQ(code, 0);
    EXPECT_TRUE(see_through_composited);
    EXPECT_FALSE(see_through_after);
    EXPECT_LT(black_after, 0.2);
}

}  // namespace
}  // namespace korvane::gtk
