// The desktop program `korvane` against the dev service through outages of the service: F5 on
// "/today" while the service is away shows the app's own page, and once the service runs again the
// page's quiet probe loads "/today" by itself, whose first requests (its calls and its report) must
// reach the service like those of a page the user loaded. Several outages in one run, since what one
// load leaves in the web engine is what the next one starts from.
//
// Needs the demo configuration; in a product configuration the tests skip.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "gtk/build_paths.h"
#include "gtk/dev_service_fixture.h"
#include "korvane/build_config.h"
#include "support/files.h"
#include "support/temp_folder.h"

namespace korvane {
namespace {

using gtk::testing::spin_until;
using namespace std::chrono_literals;

std::size_t lines_saying(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

std::size_t reports_from(const devservice::DevService& service, const std::string& page) {
    const std::vector<Json> reports = service.reports();
    return static_cast<std::size_t>(std::count_if(reports.begin(), reports.end(), [&](const Json& report) {
        return report.value("page", "") == page;
    }));
}

class DesktopRetry : public gtk::testing::DevServiceTest {
protected:
    std::unique_ptr<gtk::testing::ProgramRun> start_program() {
        return std::make_unique<gtk::testing::ProgramRun>(gtk::testing::build::kDesktopExe, m_home.path(),
                                                          std::vector<std::string>{},
                                                          gtk::testing::kHomeFolderVariables, m_log);
    }

    // What the test prints when a wait ends without what it waited for.
    std::string what_happened() const {
        return gtk::testing::received_by(*m_service) + gtk::testing::log_tail(m_log, 60);
    }

    test::TempFolder m_home{"korvane-gtk"};
    const std::filesystem::path m_log = gtk::testing::program_log("program");
};

// F5 reloads "/today" while the service is away: the app's page shows; the service comes back and
// nobody touches the window: the probe loads "/today", whose report reaches the service.
TEST_F(DesktopRetry, APageTheProbeLoadsAfterAnOutageKeepsItsFirstRequests) {
    constexpr int kOutages = 3;
    auto program = start_program();
    ASSERT_TRUE(gtk::testing::report_of(*m_service, "today", 90s).has_value()) << what_happened();
    const std::string failed =
        std::string("[page] main: cannot load https://") + build_config::kServiceHost + "/today";
    for (int outage = 1; outage <= kOutages; ++outage) {
        SCOPED_TRACE("outage " + std::to_string(outage));
        const std::size_t reports = reports_from(*m_service, "today");
        const std::size_t failures = lines_saying(test::read_file(m_log), failed);
        m_service->pause();

        // F5 in the main window (the program's one window), with the pointer in it: without a window
        // manager the keyboard goes to the window under the pointer.
        const std::vector<gtk::testing::ScreenWindow> windows = program->visible_windows();
        ASSERT_EQ(windows.size(), 1u) << "the program shows other windows than its main window";
        gtk::testing::move_pointer(windows[0].x + windows[0].width / 2, windows[0].y + windows[0].height / 2);
        gtk::testing::press_keys({"F5"});
        ASSERT_TRUE(spin_until([&] { return lines_saying(test::read_file(m_log), failed) > failures; }, 60s))
            << "F5 without the service did not show the app's page\n"
            << what_happened();

        // Moved away: nothing in the window is touched from here on.
        gtk::testing::move_pointer(0, 0);
        const Result<void> resumed = m_service->resume();
        ASSERT_TRUE(resumed) << resumed.error();
        // The probe asks 5 s after the app's page showed, then after 10 and 20 s: every outage starts
        // again at 5 s, since the page loaded after the last one (LoadErrorProbeTest counts the waits).
        EXPECT_TRUE(spin_until([&] { return reports_from(*m_service, "today") > reports; }, 120s))
            << "no report of \"/today\" after the service came back (a GET /today after the HEAD below: "
               "the probe loaded the page and the page lost its report)\n"
            << what_happened();
    }
}

}  // namespace
}  // namespace korvane
