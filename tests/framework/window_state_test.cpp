// The window-state plugin: a window whose label is not denied comes back where it was after a restart
// (a second app on the same configuration folder), a denied one does not, a bad file is ignored, and
// the file is replaced as a whole.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/atomic_file.h"
#include "fixture.h"
#include "support/temp_folder.h"

namespace korvane::fw {
namespace {

using testing::url_of;

constexpr const char* kLogin = "desktop-login";

Monitor monitor_at(int32_t x, uint32_t width, uint32_t height, double scale) {
    Monitor monitor;
    monitor.name = "m" + std::to_string(x);
    monitor.position = {x, 0};
    monitor.size = {width, height};
    monitor.work_area_position = monitor.position;
    monitor.work_area_size = monitor.size;
    monitor.scale_factor = scale;
    return monitor;
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class WindowStateTest : public ::testing::Test {
protected:
    void SetUp() override { m_home = m_folder.emplace("korvane-winstate").path(); }
    void TearDown() override {
        m_harness.reset();
        m_folder.reset();
    }

    std::filesystem::path folder() const { return m_home / "config" / "com.korvane.app"; }
    std::filesystem::path file() const { return folder() / "window-state.json"; }

    // A fresh app on the same configuration folder, as the next start of the program.
    void start(std::vector<Monitor> monitors = {monitor_at(0, 1920, 1080, 1.0)},
               Json settings = Json{{"stateFlags", "all"}, {"denylist", {"quick-add", "tray", "main"}}}) {
        m_harness.reset();
        Builder builder;
        builder.plugin(PluginConfig{"window-state", std::move(settings), nullptr});
        const std::string config_home = (m_home / "config").string();
        builder.environment([config_home](const std::string& name) -> std::optional<std::string> {
            if (name == "XDG_CONFIG_HOME") return config_home;
            return std::nullopt;
        });
        headless::HeadlessOptions options;
        options.prepare_backend = [monitors](headless::HeadlessBackend& backend) {
            backend.set_monitors(monitors);
        };
        auto harness = headless::HeadlessApp::start(std::move(builder), std::move(options));
        ASSERT_TRUE(harness.has_value()) << harness.error();
        m_harness = std::move(*harness);
    }

    // The two windows as the program builds them: the login window and the (denied) main window.
    void build_windows() {
        App app = m_harness->app();
        ASSERT_TRUE(
            WindowBuilder(app, kLogin, WebviewUrl::external(url_of("https://svc.example/desktop-login")))
                .inner_size(520, 760)
                .center()
                .build());
        ASSERT_TRUE(
            WindowBuilder(app, "main", WebviewUrl::app("/today")).inner_size(1024, 768).center().build());
    }

    headless::WindowState window(const std::string& label) {
        auto state = m_harness->backend().window(label);
        EXPECT_TRUE(state) << label;
        return state.value_or(headless::WindowState{});
    }

    // What the window manager would report after the user dragged and resized the window.
    void user_moves(const std::string& label, PhysicalPosition<int32_t> to, PhysicalSize<uint32_t> size) {
        ASSERT_TRUE(m_harness->backend().trigger_window_event(label, WindowEvent::moved(to)));
        ASSERT_TRUE(m_harness->backend().trigger_window_event(label, WindowEvent::resized(size)));
    }

    std::optional<test::TempFolder> m_folder;
    std::filesystem::path m_home;
    std::unique_ptr<headless::HeadlessApp> m_harness;
};

TEST_F(WindowStateTest, OnlyTheNonDeniedWindowComesBackWhereTheUserLeftIt) {
    // Scale 2: the file holds logical pixels, the backend reports physical ones.
    std::vector<Monitor> hidpi = {monitor_at(0, 3840, 2160, 2.0)};
    start(hidpi);
    build_windows();
    user_moves(kLogin, {600, 400}, {1200, 1600});
    user_moves("main", {100, 100}, {1000, 1000});
    m_harness->stop();

    Json saved = Json::parse(read_text(file()));
    EXPECT_EQ(saved, Json::parse(R"({"desktop-login": {"width": 600.0, "height": 800.0, "x": 300.0,
        "y": 200.0, "maximized": false, "fullscreen": false, "visible": true, "decorations": true}})"));

    start(hidpi);
    build_windows();
    auto login = window(kLogin);
    EXPECT_EQ(login.position, (PhysicalPosition<int32_t>{600, 400}));
    EXPECT_EQ(login.size, (PhysicalSize<uint32_t>{1200, 1600}));
    EXPECT_FALSE(login.attributes.center);
    auto main = window("main");
    EXPECT_TRUE(main.attributes.center);
    EXPECT_FALSE(main.attributes.x.has_value());
    EXPECT_EQ(main.size, (PhysicalSize<uint32_t>{2048, 1536}));
}

TEST_F(WindowStateTest, MaximizedKeepsTheNormalGeometryAndAnUnpluggedMonitorIsNotUsed) {
    start({monitor_at(0, 1920, 1080, 1.0), monitor_at(1920, 1920, 1080, 1.0)});
    build_windows();
    user_moves(kLogin, {2200, 100}, {600, 700});
    ASSERT_TRUE(m_harness->backend().set_maximized(kLogin, true));
    user_moves(kLogin, {1920, 0}, {1920, 1040});
    // Closed by the user: the state is written before the window goes.
    ASSERT_TRUE(m_harness->backend().trigger_close(kLogin));
    m_harness->backend().run_on_loop([] {});
    ASSERT_FALSE(m_harness->backend().window(kLogin));
    Json saved = Json::parse(read_text(file()));
    EXPECT_EQ(saved[kLogin]["x"], 2200.0);
    EXPECT_EQ(saved[kLogin]["width"], 600.0);
    EXPECT_EQ(saved[kLogin]["maximized"], true);
    m_harness->stop();

    // The second monitor is gone: size and maximized come back, the position does not.
    start({monitor_at(0, 1920, 1080, 1.0)});
    build_windows();
    auto login = window(kLogin);
    EXPECT_EQ(login.size, (PhysicalSize<uint32_t>{600, 700}));
    EXPECT_TRUE(login.maximized);
    EXPECT_TRUE(login.attributes.center);
    EXPECT_FALSE(login.attributes.x.has_value());
}

TEST_F(WindowStateTest, TheStateIsOnDiskAtFocusLossAndAtAProgramDestroy) {
    start();
    build_windows();
    user_moves(kLogin, {50, 60}, {500, 700});
    EXPECT_FALSE(std::filesystem::exists(file()));  // moves alone stay in memory
    ASSERT_TRUE(m_harness->backend().trigger_focus(kLogin, false));
    EXPECT_EQ(Json::parse(read_text(file()))[kLogin]["x"], 50.0);

    // Moved without an event, then destroyed by the program: the last look before it goes is kept.
    auto login = m_harness->app().get_webview_window(kLogin);
    ASSERT_TRUE(login);
    ASSERT_TRUE(login->set_position(LogicalPosition{70, 80}));
    ASSERT_TRUE(login->destroy());
    m_harness->backend().run_on_loop([] {});
    EXPECT_EQ(Json::parse(read_text(file()))[kLogin]["x"], 70.0);
}

// The window would come back where it cannot be dragged from: the last place with a reachable title
// bar is kept instead.
TEST_F(WindowStateTest, APlaceWithTheTitleBarOffEveryMonitorIsNotKept) {
    start();
    build_windows();
    user_moves(kLogin, {50, 60}, {500, 700});
    ASSERT_TRUE(m_harness->backend().trigger_focus(kLogin, false));
    for (const PhysicalPosition<int32_t> off :
         {PhysicalPosition<int32_t>{300, -200}, {1900, 100}, {300, 1070}}) {
        SCOPED_TRACE(std::to_string(off.x) + "," + std::to_string(off.y));
        user_moves(kLogin, off, {500, 700});
        ASSERT_TRUE(m_harness->backend().trigger_focus(kLogin, false));
        const Json saved = Json::parse(read_text(file()));
        EXPECT_EQ(saved[kLogin]["x"], 50.0);
        EXPECT_EQ(saved[kLogin]["y"], 60.0);
    }
    user_moves(kLogin, {300, 0}, {500, 700});
    ASSERT_TRUE(m_harness->backend().trigger_focus(kLogin, false));
    EXPECT_EQ(Json::parse(read_text(file()))[kLogin]["x"], 300.0);
}

TEST_F(WindowStateTest, ABadOrForeignFileIsIgnored) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: no file at all
        Json settings;
        PhysicalSize<uint32_t> login_size;
    };
    const Json all = Json{{"stateFlags", "all"}, {"denylist", {"main"}}};
    const Json size_only = Json{{"stateFlags", {"size"}}, {"denylist", {"main"}}};
    const std::string good =
        R"({"desktop-login": {"width": 700, "height": 500, "x": 10, "y": 20, "visible": false},
            "main": {"width": 300, "height": 200, "x": 5, "y": 5}})";
    const Case cases[] = {
        {"missing", std::nullopt, all, {520, 760}},
        {"not JSON", "{\"desktop-login\": {", all, {520, 760}},
        {"not an object", "[1, 2]", all, {520, 760}},
        {"width of the wrong type",
         R"({"desktop-login": {"width": "wide", "height": 500}})",
         all,
         {520, 760}},
        {"zero width", R"({"desktop-login": {"width": 0, "height": 500}})", all, {520, 760}},
        {"flag of the wrong type",
         R"({"desktop-login": {"width": 700, "height": 500, "maximized": 1}})",
         all,
         {520, 760}},
        // The whole file is refused, good entry and all, rather than built to any depth.
        {"nested deeper than the limit",
         R"({"desktop-login": {"width": 700, "height": 500}, "other": )" + std::string(200000, '[') +
             std::string(200000, ']') + "}",
         all,
         {520, 760}},
        // A saved "hidden" never hides a window the program opens; the denied main is left alone.
        {"good", good, all, {700, 500}},
        {"good, size only", good, size_only, {700, 500}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(m_home / "config");
        if (c.file) {
            std::filesystem::create_directories(folder());
            std::ofstream(file()) << *c.file;
        }
        start({monitor_at(0, 1920, 1080, 1.0)}, c.settings);
        build_windows();
        auto login = window(kLogin);
        EXPECT_EQ(login.size, c.login_size);
        EXPECT_TRUE(login.visible);
        bool position_restored = std::string(c.name) == "good";
        EXPECT_EQ(login.attributes.x.has_value(), position_restored);
        if (position_restored) {
            EXPECT_EQ(login.position, (PhysicalPosition<int32_t>{10, 20}));
        }
        auto main = window("main");
        EXPECT_EQ(main.size, (PhysicalSize<uint32_t>{1024, 768}));
        EXPECT_TRUE(main.attributes.center);

        // The next write replaces whatever was there with a good file without the denied label.
        m_harness->stop();
        Json rewritten = Json::parse(read_text(file()), nullptr, false);
        ASSERT_TRUE(rewritten.is_object());
        EXPECT_TRUE(rewritten.contains(kLogin));
        EXPECT_FALSE(rewritten.contains("main"));
    }
}

TEST_F(WindowStateTest, TheFileIsReplacedNotRewrittenInPlace) {
    start();
    build_windows();
    user_moves(kLogin, {50, 60}, {500, 700});
    ASSERT_TRUE(m_harness->backend().trigger_focus(kLogin, false));
    const std::string first = read_text(file());

    // A second name for the old file: a writer that changed the file in place would change it too.
    const auto old_name = m_home / "old-window-state.json";
    ASSERT_EQ(::link(file().c_str(), old_name.c_str()), 0);
    user_moves(kLogin, {90, 60}, {500, 700});
    ASSERT_TRUE(m_harness->backend().trigger_focus(kLogin, false));

    EXPECT_EQ(read_text(old_name), first);
    EXPECT_EQ(Json::parse(read_text(file()))[kLogin]["x"], 90.0);
    for (const auto& entry : std::filesystem::directory_iterator(folder()))
        EXPECT_EQ(entry.path().filename(), "window-state.json");  // no temporary left behind
}

}  // namespace
}  // namespace korvane::fw
