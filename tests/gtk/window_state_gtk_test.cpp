// The window-state plugin on real windows: a window that is not denied, moved and resized through the
// GTK backend, comes back at that place and size in the next application on the same configuration
// folder; the denied window is not written at all.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "framework/app.h"
#include "framework/gtk/gtk_backend.h"
#include "gtk/gtk_test_support.h"
#include "support/temp_folder.h"

namespace korvane::gtk {
namespace {

using fw::App;

// Each run_with_login call builds a new application over the same m_dir, so what the first run
// saves is what the second run finds. gtest makes a new fixture for each test, so no state passes
// between tests.
class GtkWindowStateTest : public ::testing::Test {
protected:
    fw::Builder builder() {
        fw::Builder b;
        std::string home = m_dir.path().string();
        // Only HOME is answered, which keeps the run's files below the temporary folder;
        // saved_text looks for them under its .config. `home` is captured by value because the
        // lambda leaves this function inside the returned builder.
        b.environment([home](const std::string& name) -> std::optional<std::string> {
            if (name == "HOME") return home;
            return std::nullopt;
        });
        b.register_scheme("korvane", [](const fw::SchemeRequest&) {
            const std::string page = "<!doctype html><p>window state</p>";
            return fw::SchemeResponse{
                200, {{"Content-Type", "text/html"}}, fw::Bytes(page.begin(), page.end())};
        });
        b.plugin(
            fw::PluginConfig{"window-state", Json{{"stateFlags", "all"}, {"denylist", {"main"}}}, nullptr});
        return b;
    }

    static fw::AppConfig config() { return testing::single_window_config("index.html", 320, 240); }

    // Builds the login window in the set-up hook, runs `step` on it every 50 ms until it answers true
    // (then exits 0) or 20 s pass (exit 99).
    int run_with_login(const std::function<bool(const fw::WindowHandle&)>& step) {
        auto b = builder();
        // Empty until the set-up hook fills it, so the poll tests it before calling `step`.
        std::optional<fw::WindowHandle> login;
        b.setup([&](App& app) -> Result<void> {
            login = TRY(fw::WindowBuilder(app, "desktop-login", fw::WebviewUrl::app("login.html"))
                            .inner_size(300, 200)
                            .center()
                            .build());
            return {};
        });
        auto app = b.build(config(), make_gtk_backend());
        EXPECT_TRUE(app.has_value()) << app.error();
        // EXPECT_TRUE only records the failure, and ASSERT_TRUE cannot be used in a function that
        // returns a value, so the early return is explicit.
        if (!app) return -1;
        // g_timeout_add takes a plain function pointer, which a capturing lambda cannot become, so
        // the state travels through the data pointer. It lives on this stack frame: the source
        // must be gone before the function returns.
        struct Poll {
            App* app;
            std::optional<fw::WindowHandle>* login;
            const std::function<bool(const fw::WindowHandle&)>* step;
            int ticks = 0;
            bool removed = false;
        } poll{&*app, &login, &step};
        guint source = g_timeout_add(
            50,
            [](gpointer data) -> gboolean {
                auto* p = static_cast<Poll*>(data);
                const bool done = *p->login && (*p->step)(**p->login);
                // A step that succeeds skips the count, so a late success still exits with 0.
                // Without one, the 401st tick ends the run, at about 401 × 50 ms = 20 s.
                if (done || ++p->ticks > 400) {
                    p->app->exit(done ? 0 : 99);
                    p->removed = true;
                    return G_SOURCE_REMOVE;
                }
                return G_SOURCE_CONTINUE;
            },
            &poll);
        int code = app->run_until_exit([](App&, const fw::RunEvent&) {});
        // G_SOURCE_REMOVE has already destroyed a source that finished, and GLib complains about
        // removing an unknown id. This covers a loop that ended before the poll did.
        if (!poll.removed) g_source_remove(source);
        return code;
    }

    static bool at(const fw::WindowHandle& window, fw::PhysicalPosition<int32_t> position,
                   fw::PhysicalSize<uint32_t> size) {
        // A query that fails falls back to a default value, which simply does not match the place
        // asked for, so the poll tries again.
        return window.outer_position().value_or(fw::PhysicalPosition<int32_t>{}) == position &&
               window.inner_size().value_or(fw::PhysicalSize<uint32_t>{}) == size;
    }

    std::string saved_text() const {
        // A missing file gives an empty string here, not an error; the test's parse then yields no
        // object and its assertion stops there.
        std::ifstream in(m_dir.path() / ".config" / "com.korvane.gtktest" / "window-state.json");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    test::TempFolder m_dir{"korvane-gtk"};
};

TEST_F(GtkWindowStateTest, TheLoginWindowComesBackWhereItWasAndTheMainWindowIsNotKept) {
    testing::init_gtk_once();
    bool asked = false;
    ASSERT_EQ(run_with_login([&](const fw::WindowHandle& login) {
                  if (!login.is_visible().value_or(false)) return false;
                  if (!asked) {
                      // The requests wait until the window is visible and are repeated each tick
                      // until both are accepted. After that the step only waits for the window to
                      // report the new geometry. Logical and physical numbers are compared as
                      // equal, which holds at a scale factor of 1.
                      asked = login.set_position(fw::LogicalPosition{120, 90}).has_value() &&
                              login.set_size(fw::LogicalSize{400, 300}).has_value();
                  }
                  return asked && at(login, {120, 90}, {400, 300});
              }),
              0);
    Json saved = Json::parse(saved_text(), nullptr, false);
    ASSERT_TRUE(saved.is_object()) << saved_text();
    EXPECT_FALSE(saved.contains("main"));
    // Indexing a missing key of this non-const value inserts null, so an entry that was not saved
    // fails the comparison instead of aborting the test.
    EXPECT_EQ(saved["desktop-login"]["x"], 120.0) << saved_text();
    EXPECT_EQ(saved["desktop-login"]["width"], 400.0) << saved_text();

    // The next start builds it centred at 300 × 200 as before; it opens where it was left instead.
    EXPECT_EQ(run_with_login([&](const fw::WindowHandle& login) {
                  // This step asks for no move, so only restored state can satisfy it; otherwise
                  // the poll runs out and the exit code is 99.
                  return login.is_visible().value_or(false) && at(login, {120, 90}, {400, 300});
              }),
              0);
}

}  // namespace
}  // namespace korvane::gtk
