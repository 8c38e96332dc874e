// The local export in the whole program: its commands answer, the identity sweeps the application
// wires end its exports, and a start removes what an earlier run left in "local-attachment-exports"
// and the hidden temporaries of its copies into Downloads, but only in the launch that holds the
// single instance.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/app_launch.h"
#include "desktop/page_urls.h"
#include "framework/headless/headless_app.h"
#include "korvane/build_config.h"
#include "session/http_state.h"
#include "session/login_state.h"
#include "support/files.h"
#include "support/test_values.h"
#include "transfer/local_export_state.h"

namespace korvane::transfer {
namespace {

namespace fs = std::filesystem;
using app::fixture::Launch;

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

fs::path exports_root(const fs::path& home) {
    return home / ".local/share" / build_config::kIdentifier / kLocalExportsFolderName;
}

// In Downloads: the hidden temporary of a crashed run's copy (its process id is above Linux's
// highest), one of a copy under way in a running process (this one), and a file of the user's.
constexpr const char* kCrashedCopy = ".korvane-export.4194305.7.tmp";
std::vector<std::string> downloads_seeded() {
    std::vector<std::string> names{".korvane-export." + std::to_string(::getpid()) + ".0.tmp", kCrashedCopy,
                                   "notes.txt"};
    std::sort(names.begin(), names.end());
    return names;
}

// A crashed run's live export and an export it opened in place, and Downloads as above.
void seed_leftovers(const fs::path& home) {
    fs::create_directories(home / "Downloads");
    for (const std::string& name : downloads_seeded()) {
        std::ofstream(home / "Downloads" / name) << "some bytes";
        // Long unchanged: the sweep judges the hidden copies by their process alone.
        test::set_file_age(home / "Downloads" / name, std::chrono::hours(3));
    }
    const fs::path crashed = exports_root(home) / "0123456789abcdef0123456789abcdef";
    const fs::path opened = exports_root(home) / "fedcba9876543210fedcba9876543210";
    fs::create_directories(crashed);
    fs::create_directories(opened);
    std::ofstream(crashed / "payload.part") << "half";
    std::ofstream(opened / "report.pdf") << "whole";
}

TEST(LocalExportStart, RemovesTheLeftoversOfAnEarlierRun) {
    Launch launch({"/usr/bin/korvane", "--background"}, {}, {}, seed_leftovers);
    ASSERT_TRUE(launch.ready());
    EXPECT_TRUE(fs::is_empty(exports_root(launch.home())));
    std::vector<std::string> kept = downloads_seeded();
    kept.erase(std::find(kept.begin(), kept.end(), kCrashedCopy));
    EXPECT_EQ(names_in(launch.home() / "Downloads"), kept);
}

TEST(LocalExportStart, SecondLaunchLeavesTheFirstInstancesExports) {
    Launch launch(
        {"/usr/bin/korvane"},
        [](app::fixture::HeadlessBackend& backend) { backend.set_secondary_instance(true); }, {},
        seed_leftovers);
    EXPECT_EQ(launch.exit_code(), 0);
    EXPECT_EQ(std::distance(fs::directory_iterator(exports_root(launch.home())), fs::directory_iterator()),
              2);
    EXPECT_EQ(names_in(launch.home() / "Downloads"), downloads_seeded());
}

TEST(LocalExportStart, IdentitySweepEndsTheProgramsExports) {
    Launch launch({"/usr/bin/korvane", "--background"});
    ASSERT_TRUE(launch.ready());
    const Url page = test::url_of(desktop::local_origin() + "/today");
    test::open_test_window(launch.app(), "quick-add", page);
    Result<std::uint64_t> generation =
        session::qualify_http_state(launch.app(), "u1", std::string("https://") + build_config::kServiceHost);
    ASSERT_TRUE(generation.has_value()) << generation.error();

    const Json args{{"generation", *generation}, {"name", "a.txt"}, {"size", 1}, {"download", true}};
    auto pending = launch.backend().invoke("quick-add", page, "desktop_local_attachment_begin", args.dump());
    auto answer = headless::wait_for(pending);
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->ok()) << answer->error_text();
    const fs::path folder = exports_root(launch.home()) / answer->value().at("id").get<std::string>();
    EXPECT_TRUE(fs::exists(folder / "payload.part"));

    session::cancel_identity_bound_work(launch.app());
    EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace korvane::transfer
