// The focus a window reports on an X server without a window manager, where the server also gives the
// keyboard by the pointer: a window mapped under the pointer while the focus is on the root window gets
// the pointer's focus first and may give it up (FocusOut, detail NotifyPointer) before it is given the
// focus itself. That is not a loss of the focus; another window that takes the focus is. Xvfb does not
// send that FocusOut, so the test sends it as a server would.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "framework/app.h"
#include "gtk/gtk_test_support.h"
#include "support/temp_folder.h"

// Last: Xlib's macros would meet the declarations above.
#include <gdk/gdkx.h>

namespace korvane::gtk::window_focus_test {
namespace {

using namespace std::chrono_literals;
using testing::has_x_focus;
using testing::point_into_middle;
using testing::settle_events;
using testing::window_of;

constexpr const char* kPage = "<!doctype html><body style=\"margin:0;background:#3060c0\"></body>";

Display* x_display() {
    return gdk_x11_get_default_xdisplay();
}

// What the X server sends `window` when the keyboard leaves it, with `detail`.
void send_focus_out(GtkWidget* window, int detail) {
    XEvent event{};
    event.xfocus.type = FocusOut;
    event.xfocus.display = x_display();
    event.xfocus.window = gdk_x11_window_get_xid(gtk_widget_get_window(window));
    event.xfocus.mode = NotifyNormal;
    event.xfocus.detail = detail;
    XSendEvent(x_display(), event.xfocus.window, False, 0, &event);
    XFlush(x_display());
}

class WindowFocus : public ::testing::Test {
protected:
    void SetUp() override { testing::init_gtk_once(); }
    test::TempFolder m_dir{"korvane-gtk"};
};

TEST_F(WindowFocus, AWindowMappedUnderThePointerReportsOnlyARealLossOfTheFocus) {
    fw::Builder builder;
    const std::string data = (m_dir.path() / "data").string();
    builder.environment(
        testing::only_environment({{"HOME", data}, {"XDG_DATA_HOME", data}, {"XDG_CONFIG_HOME", data}}));
    builder.register_scheme("korvane", [](const fw::SchemeRequest&) { return testing::html_page(kPage); });
    // What the window reports, "+" for a gain and "-" for a loss, from each step on.
    std::string reported;
    std::string given_under_pointer;
    std::string taken_by_another;
    std::string pointer_focus_left;
    bool pointer_focus_taken = false;
    const auto open = [&](fw::App& app) -> Result<void> {
        const auto build = [&](const char* label, double x) {
            return fw::WindowBuilder(app, label, fw::WebviewUrl::app("index.html"))
                .inner_size(300, 200)
                .position(x, 100)
                .decorations(false)
                .visible(false)
                .focused(false);
        };
        TRY(build("popover", 100)
                .on_window_event([&](const fw::WindowHandle&, const fw::WindowEvent& event) {
                    if (event.kind() == fw::WindowEventKind::Focused)
                        reported += event.is_focused() ? "+" : "-";
                })
                .build());
        TRY(build("other", 600).build());
        return {};
    };
    const auto steps = [&](fw::App& app) {
        fw::WindowHandle popover = *app.get_webview_window("popover");
        fw::WindowHandle other = *app.get_webview_window("other");
        // Realized where it will show, so that the pointer can wait there.
        gtk_widget_realize(window_of("popover"));
        point_into_middle(window_of("popover"));
        // As after a focused window was hidden: the focus reverted to the root window.
        XSetInputFocus(x_display(), DefaultRootWindow(x_display()), RevertToParent, CurrentTime);
        settle_events();

        (void)popover.show();
        // Shown under the pointer, it has the pointer's focus; the focus it is then given comes after
        // the pointer's has left, and the window's check of its loss runs in between.
        testing::spin_until([&] { return !reported.empty(); }, 15s);
        send_focus_out(window_of("popover"), NotifyPointer);
        // Without it the case under test never happens, and the window would pass either way.
        pointer_focus_taken =
            testing::spin_until([&] { return !gtk_window_is_active(GTK_WINDOW(window_of("popover"))); }, 15s);
        settle_events();
        (void)popover.set_focus();
        testing::spin_until([&] { return has_x_focus(window_of("popover")); }, 15s);
        settle_events();
        given_under_pointer = reported;

        reported.clear();
        (void)other.show();
        (void)other.set_focus();
        testing::spin_until([&] { return has_x_focus(window_of("other")); }, 15s);
        testing::spin_until([&] { return !reported.empty(); }, 15s);
        settle_events();
        taken_by_another = reported;

        // With the focus on the root window the window under the pointer has the keyboard: the
        // pointer's focus, which leaves with the pointer.
        XSetInputFocus(x_display(), DefaultRootWindow(x_display()), RevertToParent, CurrentTime);
        point_into_middle(window_of("other"));
        settle_events();
        reported.clear();
        point_into_middle(window_of("popover"));
        testing::spin_until([&] { return !reported.empty(); }, 15s);
        point_into_middle(window_of("other"));
        settle_events();
        pointer_focus_left = reported;
        app.exit(0);
    };
    ASSERT_EQ(testing::run_opening_then(builder, open, steps, 60s), 0);
    EXPECT_TRUE(pointer_focus_taken) << "the window did not count as inactive after the pointer's focus left";
    EXPECT_EQ(given_under_pointer, "+") << "the window given the focus under the pointer reported a loss";
    EXPECT_EQ(taken_by_another, "-") << "the window did not report the focus another window took";
    EXPECT_EQ(pointer_focus_left, "+")
        << "the pointer's focus leaving with the pointer was reported as a loss";
}

}  // namespace
}  // namespace korvane::gtk::window_focus_test
