// What a Linux user meets first, with the program `korvane` against the dev service on a plain X
// server (no window manager, no compositor): the quick-add pop-over drawn on an opaque background, the
// app's own page when the service cannot be reached and F5 bringing the service's page back, and a
// page coming back by itself once the service runs again; a demo start without WebKit's warnings. The
// screenshots of the pop-over, of the error page and of the page that came back are written to
// <build>/test-artifacts (docs/ keeps copies).
//
// Needs the demo configuration; in a product configuration the tests skip.
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "dev_certificate.h"
#include "gtk/build_paths.h"
#include "gtk/dev_service_fixture.h"
#include "korvane/build_config.h"
#include "shell/load_error_probe.h"
#include "support/temp_folder.h"

namespace korvane {
namespace {

using gtk::testing::spin_while_progressing;
using namespace std::chrono_literals;

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The screen's pixels in (x, y, width, height); the caller unrefs.
GdkPixbuf* screen_pixels(int x, int y, int width, int height) {
    return gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, width, height);
}

// The share of pixels in the rectangle for which `match` holds (none when the screen cannot be read).
double share_of(int x, int y, int width, int height, const std::function<bool(const guchar*)>& match) {
    return gtk::testing::share_on_screen(x, y, width, height, match).value_or(0);
}

bool is_black(const guchar* p) {
    return p[0] < 24 && p[1] < 24 && p[2] < 24;
}

// The brand colour of the app's own pages (#ff4500), as the retry button is drawn.
bool is_brand(const guchar* p) {
    return p[0] > 230 && p[1] > 50 && p[1] < 90 && p[2] < 30;
}

void save_screen(const std::string& name) {
    const std::filesystem::path dir = gtk::testing::build::kTestArtifactDir;
    std::filesystem::create_directories(dir);
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot = screen_pixels(0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    ASSERT_NE(shot, nullptr);
    EXPECT_TRUE(gdk_pixbuf_save(shot, (dir / name).c_str(), "png", nullptr, nullptr));
    g_object_unref(shot);
}

// The dev service is started by each test, as one of them starts the program before it.
class DesktopFirstRun : public ::testing::Test {
protected:
    void SetUp() override {
        const std::optional<devservice::DevServiceOptions> options = gtk::testing::demo_service_options();
        if (!options) GTEST_SKIP() << "needs the demo configuration";
        // The program reads the certificate it trusts when it starts, and some of these tests start
        // it before the service: on a fresh build tree no service has made that certificate yet.
        auto certificate = devservice::ensure_certificate(options->cert_dir, options->host);
        ASSERT_TRUE(certificate) << certificate.error();
        gtk::testing::init_gtk_once();
    }
    void start_service() {
        auto service = devservice::DevService::start(*gtk::testing::demo_service_options());
        ASSERT_TRUE(service) << service.error();
        m_service = std::move(*service);
    }

    // One run of the program with the private home; its error stream goes to a file of the home.
    std::unique_ptr<gtk::testing::ProgramRun> start_program(const std::vector<std::string>& args) {
        return std::make_unique<gtk::testing::ProgramRun>(gtk::testing::build::kDesktopExe, m_home.path(),
                                                          args, gtk::testing::kHomeFolderVariables,
                                                          stderr_file());
    }
    std::filesystem::path stderr_file() const { return m_home.path() / "stderr.txt"; }

    // F5 in the program's main window, its one window, with the pointer in it: without a window
    // manager the keyboard goes to the window under the pointer.
    static void press_f5_in_main_window(const gtk::testing::ProgramRun& program) {
        const std::vector<gtk::testing::ScreenWindow> windows = program.visible_windows();
        ASSERT_EQ(windows.size(), 1u) << "the program shows other windows than its main window";
        gtk::testing::move_pointer(windows[0].x + windows[0].width / 2, windows[0].y + windows[0].height / 2);
        gtk::testing::press_keys({"F5"});
    }

    // Waits until `done` holds as long as `program` works towards it: its start and its pages' loads
    // take many times longer on a loaded machine, but a program that has stopped working for `stall`
    // hangs.
    static bool while_working(const gtk::testing::ProgramRun& program, const std::function<bool()>& done,
                              std::chrono::milliseconds stall = gtk::testing::kHang) {
        return spin_while_progressing(
            done, [&] { return program.cpu_progress(); }, stall);
    }

    // The service's report of `page`, waiting as long as `program` works towards it; when none came, what
    // the service received is printed.
    std::optional<Json> report(const std::string& page, const gtk::testing::ProgramRun& program,
                               std::chrono::milliseconds stall = gtk::testing::kHang) {
        std::optional<Json> found;
        while_working(
            program,
            [&] {
                found = m_service->wait_for_report(page, 0ms);
                return found.has_value();
            },
            stall);
        if (!found)
            std::cerr << "no report of \"" << page << "\" while the program worked; "
                      << gtk::testing::received_by(*m_service);
        return found;
    }

    test::TempFolder m_home{"korvane-gtk"};
    std::unique_ptr<devservice::DevService> m_service;
};

TEST_F(DesktopFirstRun, TheQuickAddPopoverIsDrawnOpaqueWithoutACompositor) {
    ASSERT_FALSE(gdk_screen_is_composited(gdk_screen_get_default()));
    start_service();
    // The quick-add shortcut has no default: the user sets it (here in the settings file).
    const std::filesystem::path config = m_home.path() / ".config" / build_config::kIdentifier;
    std::filesystem::create_directories(config);
    std::ofstream(config / "desktop-settings.json") << R"({"quick_add_shortcut": "CmdOrCtrl+Shift+K"})";

    auto program = start_program({});
    ASSERT_TRUE(report("today", *program).has_value()) << "no report from /today";
    const std::vector<gtk::testing::ScreenWindow> before = program->visible_windows();
    gtk::testing::press_keys({"Control_L", "Shift_L", "k"});
    ASSERT_TRUE(report("quick-add", *program).has_value()) << "the shortcut did not open the pop-over";
    // The pop-over: the window that the shortcut mapped.
    std::optional<gtk::testing::ScreenWindow> popover;
    ASSERT_TRUE(while_working(*program, [&] {
        for (const gtk::testing::ScreenWindow& window : program->visible_windows())
            if (std::none_of(before.begin(), before.end(),
                             [&](const gtk::testing::ScreenWindow& old) { return old.id == window.id; }))
                popover = window;
        return popover.has_value();
    })) << "no window of the pop-over was mapped";

    // Where the X server has the pop-over, the page's text is drawn (a few dark pixels) on a
    // background that is not black.
    double black = 1;
    EXPECT_TRUE(while_working(*program,
                              [&] {
                                  black = share_of(popover->x, popover->y, popover->width, popover->height,
                                                   is_black);
                                  return black > 0.0005 && black < 0.2;
                              }))
        << "the pop-over is a black box or shows nothing: " << black;
    save_screen("desktop-quick-add-popover.png");
}

// WebKit keeps the trust in the dev service's certificate in its network process. One that it starts
// in place of another (after a crash, or when a loaded machine made it miss an answer for a few
// seconds) has none: the page's next load is refused for the service's own certificate, until the
// program gives the trust again.
TEST_F(DesktopFirstRun, ANetworkProcessStartedInPlaceOfAnotherTrustsTheServiceToo) {
    start_service();
    auto program = start_program({});
    ASSERT_TRUE(report("today", *program).has_value()) << "no report from /today\n"
                                                       << file_text(stderr_file());
    // The network processes of this test's program: another copy of the build may run on the machine
    // (another checkout's tests, a demo), with network processes of its own.
    const auto network_processes = [&] {
        std::vector<pid_t> found;
        for (pid_t child : gtk::testing::children_of(program->pid())) {
            std::error_code error;
            const std::filesystem::path exe =
                std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", error);
            if (exe.filename() == "WebKitNetworkProcess") found.push_back(child);
        }
        return found;
    };
    const std::vector<pid_t> first = network_processes();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(::kill(first.front(), SIGKILL), 0);
    ASSERT_TRUE(while_working(*program, [&] { return network_processes() != first; }))
        << "the network process stayed";

    // F5 in the main window: /today through a new one.
    ASSERT_NO_FATAL_FAILURE(press_f5_in_main_window(*program));
    EXPECT_TRUE(while_working(*program, [&] { return m_service->reports().size() >= 2; }))
        << "F5 did not load /today again\n"
        << file_text(stderr_file());
}

TEST_F(DesktopFirstRun, AServiceThatCannotBeReachedShowsOurPageAndF5BringsItsPageBack) {
    // The service is not running yet when the program starts.
    auto program = start_program({});
    const std::string failed =
        std::string("[page] main: cannot load https://") + build_config::kServiceHost + "/today";
    ASSERT_TRUE(while_working(*program, [&] {
        return file_text(stderr_file()).find(failed) != std::string::npos;
    })) << file_text(stderr_file());
    // Our page is drawn once its retry button (the brand colour) is on the screen.
    GdkWindow* root = gdk_get_default_root_window();
    ASSERT_TRUE(while_working(*program, [&] {
        return share_of(0, 0, gdk_window_get_width(root), gdk_window_get_height(root), is_brand) > 0.001;
    })) << "no retry button on the screen";
    save_screen("desktop-load-error-page.png");

    start_service();
    ASSERT_NO_FATAL_FAILURE(press_f5_in_main_window(*program));
    EXPECT_TRUE(report("today", *program).has_value()) << "F5 did not bring /today back";
}

// Nobody touches the window: the page asks the service quietly, now and then, and loads "/today" once
// the service runs again.
TEST_F(DesktopFirstRun, OurPageLoadsTheServicesPageByItselfOnceTheServiceRunsAgain) {
    auto program = start_program({});
    const std::string failed =
        std::string("[page] main: cannot load https://") + build_config::kServiceHost + "/today";
    ASSERT_TRUE(while_working(*program, [&] {
        return file_text(stderr_file()).find(failed) != std::string::npos;
    })) << file_text(stderr_file());
    ASSERT_TRUE(while_working(*program, [&] { return share_of(0, 0, 1280, 1024, is_brand) > 0.001; }))
        << "no retry button on the screen";

    start_service();
    // The page asks again a minute after its last question at the latest: the program idles until then.
    EXPECT_TRUE(report("today", *program, shell::kProbeIntervals.back() + gtk::testing::kHang).has_value())
        << "the page did not come back by itself";
    // "/today" is drawn where our page was: its retry button is gone.
    EXPECT_TRUE(while_working(*program, [&] { return share_of(0, 0, 1280, 1024, is_brand) < 0.0001; }));
    save_screen("desktop-load-error-page-recovered.png");
}

TEST_F(DesktopFirstRun, ADemoStartRegistersEverySchemeOnce) {
    start_service();
    auto program = start_program({"--demo-sign-in"});
    ASSERT_TRUE(report("open-login", *program).has_value()) << "no report from the opener page";
    program->end();
    const std::string errors = file_text(stderr_file());
    EXPECT_EQ(errors.find("Cannot register URI scheme"), std::string::npos) << errors;
}

}  // namespace
}  // namespace korvane
