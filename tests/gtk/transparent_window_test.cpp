// Transparent windows (the pop-overs) on real X servers: without a compositing manager the window's
// pixels are what the screen shows, so a see-through window would be a black box; with one started
// or stopped while the window exists, the window follows. A transparent window is seen only once its
// page has painted, at its final shape, and the window below it shows its own page wherever the
// pop-over uncovers it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "framework/app.h"
#include "gtk/gtk_test_support.h"
#include "support/temp_folder.h"

// Last: Xlib's macros would meet the declarations above.
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

namespace korvane::gtk {
namespace {

using namespace std::chrono_literals;
using testing::save_screen;
using testing::window_of;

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

// A page below the pop-over, as the main window's: one colour all over.
constexpr const char* kBelowPage = R"HTML(<!doctype html>
<html><body style="margin:0;background:rgb(40,160,80)">
<script>requestAnimationFrame(() => requestAnimationFrame(() => window.__KORVANE__.invoke("below-painted", {})));</script>
</body></html>)HTML";

// The card page whose load waits for an image of `image_url` (a held server): its card is laid out and
// painted while the document is still loading.
std::string card_page_loading(const std::string& image_url) {
    std::string page = kCardPage;
    page.insert(page.find("<script>"),
                "<img src=\"" + image_url + "\" style=\"position:absolute;width:1px\">\n");
    return page;
}

// The quick-add page's card, as the shell names it.
constexpr const char* kCardSelector = "[role=\"dialog\"]";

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
bool is_below_page(const guchar* p) {
    return std::abs(p[0] - 40) < 8 && std::abs(p[1] - 160) < 8 && std::abs(p[2] - 80) < 8;
}

// The area of the X window's bounding shape in pixels (the whole window when it has no shape), or
// none while it has no X window.
std::optional<long> shape_area(GtkWidget* window) {
    GdkWindow* gdk_window = window != nullptr ? gtk_widget_get_window(window) : nullptr;
    if (gdk_window == nullptr) return std::nullopt;
    int count = 0;
    int ordering = 0;
    XRectangle* rects = XShapeGetRectangles(GDK_WINDOW_XDISPLAY(gdk_window), GDK_WINDOW_XID(gdk_window),
                                            ShapeBounding, &count, &ordering);
    long area = 0;
    for (int i = 0; i < count; ++i)
        area += static_cast<long>(rects[i].width) * rects[i].height;
    if (rects != nullptr) XFree(rects);
    return area;
}

bool mapped_on_screen(GtkWidget* window) {
    GdkWindow* gdk_window = window != nullptr ? gtk_widget_get_window(window) : nullptr;
    if (gdk_window == nullptr) return false;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(GDK_WINDOW_XDISPLAY(gdk_window), GDK_WINDOW_XID(gdk_window), &attributes))
        return false;
    return attributes.map_state == IsViewable;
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

// A window built as the shell builds its pop-overs (shown at once), on `path` of the app's pages, cut
// to the elements of `shape` without a compositor.
fw::WindowBuilder popover_window(fw::App& app, const std::string& path, const std::string& shape) {
    fw::WindowBuilder builder(app, "quick-add", fw::WebviewUrl::app(path.substr(1)));
    builder.inner_size(kWidth, kHeight)
        .position(kLeft, kTop)
        .decorations(false)
        .resizable(false)
        .skip_taskbar(true)
        .always_on_top(true)
        .transparent(true)
        .opaque_shape(shape)
        .visible(true);
    return builder;
}

class TransparentWindow : public ::testing::Test {
protected:
    void SetUp() override { testing::init_gtk_once(); }

    // Runs an app whose one window is built as the shell builds its pop-overs, and calls `painted` on
    // the main loop once the page has been drawn; `painted` ends the app.
    int run_popover(const std::function<void(const fw::App&)>& painted, const char* page = kPopoverPage,
                    std::string shape = {}) {
        auto builder =
            app_builder({{"/index.html", page}}, [&painted](const fw::App& app, const std::string& command) {
                if (command == "painted") painted(app);
            });
        const auto open = [shape](fw::App& app) -> Result<void> {
            TRY(popover_window(app, "/index.html", shape).build());
            return {};
        };
        return testing::run_opening(builder, open, std::chrono::seconds(40));
    }

    // A builder whose app serves `pages` by path on its own scheme and calls `on_invoke` with each
    // command its pages invoke.
    fw::Builder app_builder(std::map<std::string, std::string> pages,
                            std::function<void(const fw::App&, const std::string&)> on_invoke) {
        fw::Builder builder;
        const std::string data = (m_dir.path() / "data").string();
        builder.environment(
            testing::only_environment({{"HOME", data}, {"XDG_DATA_HOME", data}, {"XDG_CONFIG_HOME", data}}));
        builder.register_scheme("korvane", [pages = std::move(pages)](const fw::SchemeRequest& request) {
            auto page = pages.find(request.url.pathname());
            return testing::html_page(page != pages.end() ? page->second : "");
        });
        builder.invoke_handler([on_invoke = std::move(on_invoke)](fw::Invoke& invoke) {
            invoke.responder.resolve("null");
            on_invoke(invoke.webview.app(), invoke.command);
            return true;
        });
        return builder;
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
        kCardPage, kCardSelector);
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

// Shown before its page has painted, the window is mapped but nothing of it is seen: no slab of its
// background, not even its size. Once the page has loaded and painted, it is seen at its card.
TEST_F(TransparentWindow, IsSeenOnlyOnceItsPageHasPaintedAndThenAtItsCard) {
    ASSERT_FALSE(gdk_screen_is_composited(gdk_screen_get_default()));
    testing::LoopbackServer server({});
    server.hold();
    bool painted = false;
    std::optional<long> area_while_loading;
    double black_while_loading = 0;
    double card = 0;
    double black_around = 0;
    auto builder = app_builder({{"/loading.html", card_page_loading(server.url("/held.png"))}},
                               [&](const fw::App&, const std::string& command) {
                                   if (command == "painted") painted = true;
                               });
    const auto open = [](fw::App& app) -> Result<void> {
        TRY(popover_window(app, "/loading.html", kCardSelector).build());
        return {};
    };
    const auto steps = [&](fw::App& app) {
        // The page has drawn its card twice while its image holds its load back.
        if (!testing::spin_until([&] { return painted && mapped_on_screen(window_of("quick-add")); }, 20s)) {
            ADD_FAILURE() << "the page did not paint while its load was held";
            app.exit(1);
            return;
        }
        XSync(gdk_x11_get_default_xdisplay(), False);
        area_while_loading = shape_area(window_of("quick-add"));
        black_while_loading = black_share_on_screen();
        save_screen("transparent-window-while-loading.png");

        server.release();
        testing::spin_until(
            [&] {
                card = share_of_popover(40, 60, 200, 80, is_card);
                black_around = share_of_popover(0, 0, kWidth, 50, is_black);
                return card > 0.95 && black_around > 0.95;
            },
            20s);
        save_screen("transparent-window-painted.png");
        app.exit(0);
    };
    ASSERT_EQ(testing::run_opening_then(builder, open, steps, std::chrono::seconds(60)), 0);
    ASSERT_TRUE(painted) << "the page did not paint";
    EXPECT_EQ(area_while_loading, 0) << "the window is seen before its page has painted";
    EXPECT_GT(black_while_loading, 0.99) << "the screen shows the window before its page has painted";
    EXPECT_GT(card, 0.95) << "the card is not drawn once the page has loaded";
    EXPECT_GT(black_around, 0.95) << "the window around its card is seen";
}

// The window below shows its own page where the pop-over uncovers it: around the card while the
// pop-over shows (no band of the pop-over's first, larger frame stays there), and where the card was
// once the pop-over hides.
TEST_F(TransparentWindow, LeavesTheWindowBelowShowingItsPageAroundTheCardAndAfterItHides) {
    ASSERT_FALSE(gdk_screen_is_composited(gdk_screen_get_default()));
    bool below_painted = false;
    bool card_painted = false;
    double below_around_card = 0;
    double below_where_card_was = 0;
    auto builder = app_builder({{"/below.html", kBelowPage}, {"/card.html", kCardPage}},
                               [&](const fw::App&, const std::string& command) {
                                   if (command == "below-painted") below_painted = true;
                                   if (command == "painted") card_painted = true;
                               });
    const auto open = [](fw::App& app) -> Result<void> {
        TRY(fw::WindowBuilder(app, "main", fw::WebviewUrl::app("below.html"))
                .inner_size(kWidth + 80, kHeight + 80)
                .position(kLeft - 40, kTop - 40)
                .decorations(false)
                .visible(true)
                .build());
        return {};
    };
    const auto steps = [&](fw::App& app) {
        testing::spin_until(
            [&] { return below_painted && share_of_popover(0, 0, kWidth, kHeight, is_below_page) > 0.99; },
            20s);
        Result<fw::WindowHandle> popover = popover_window(app, "/card.html", kCardSelector).build();
        if (!popover) {
            ADD_FAILURE() << popover.error();
            app.exit(1);
            return;
        }
        testing::spin_until([&] { return card_painted && share_of_popover(40, 60, 200, 80, is_card) > 0.95; },
                            20s);
        // Where the pop-over's window lies outside its card, as the X server has the window.
        GdkWindow* placed = gtk_widget_get_window(window_of("quick-add"));
        int x = 0;
        int y = 0;
        gdk_window_get_origin(placed, &x, &y);
        const int width = gdk_window_get_width(placed);
        const int height = gdk_window_get_height(placed);
        const auto share_below = [&](int left, int top, int w, int h) {
            return testing::share_on_screen(x + left, y + top, w, h, is_below_page).value_or(0);
        };
        testing::spin_until(
            [&] { return (below_around_card = share_below(0, 150, width, height - 150)) > 0.99; }, 10s);
        save_screen("transparent-window-over-another.png");

        (void)popover->hide();
        testing::spin_until([&] { return (below_where_card_was = share_below(40, 60, 200, 80)) > 0.99; },
                            10s);
        save_screen("transparent-window-hidden-over-another.png");
        app.exit(0);
    };
    ASSERT_EQ(testing::run_opening_then(builder, open, steps, std::chrono::seconds(60)), 0);
    ASSERT_TRUE(below_painted && card_painted) << "a page did not paint";
    EXPECT_GT(below_around_card, 0.99) << "a band of the pop-over stays beside its card";
    EXPECT_GT(below_where_card_was, 0.99) << "the window below does not show its page where the card was";
}

}  // namespace
}  // namespace korvane::gtk
