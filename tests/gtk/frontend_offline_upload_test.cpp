// The background upload of an attachment in the real engine, against the dev service: an image added
// to a thing while the service cannot be reached is kept on this computer (WebKit writes the kept
// file into the profile's IndexedDB folder), shown from there, and once the service is back the
// front end uploads it on its own; after a reload the thing view shows it from the service.
//
// The walk clicks at places of the thing view's fixed layout (the main window is 1200 x 800 at the X
// screen's top left corner without a window manager) and waits on what it can see: the profile's
// files, the service's objects and request log, window URLs. Screenshots go to
// <build>/test-artifacts. Needs the demo configuration; otherwise the test skips.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "gtk/dev_service_fixture.h"
#include "gtk/frontend_attachment_walk.h"
#include "gtk/frontend_walk.h"
#include "support/files.h"
#include "support/temp_folder.h"

namespace korvane::offline_upload {
namespace {

using namespace std::chrono_literals;
// The walks' shared support (frontend_walk.h), by name.
using namespace gtk::testing;

constexpr const char* kUserName = "Offline Upload User";
constexpr const char* kTitle = "Whiteboard after the meeting";

// Whether a file under `folder` other than `except` holds exactly `bytes`.
bool kept_copy_exists(const std::filesystem::path& folder, const std::filesystem::path& except,
                      const std::string& bytes) {
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (!it->is_regular_file(error) || it->path() == except) continue;
        if (it->file_size(error) == bytes.size() && test::read_file(it->path()) == bytes) return true;
    }
    return false;
}

// The files under `folder` with their sizes and change times, to see when the profile is quiet.
std::vector<std::tuple<std::string, std::uintmax_t, std::filesystem::file_time_type>> files_of(
    const std::filesystem::path& folder) {
    std::vector<std::tuple<std::string, std::uintmax_t, std::filesystem::file_time_type>> files;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        std::error_code ignored;
        if (it->is_regular_file(ignored))
            files.emplace_back(it->path().string(), it->file_size(ignored), it->last_write_time(ignored));
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Waits until no file under `folder` has changed for `quiet` (the page's database writes after an
// action have landed), up to `timeout`.
bool wait_profile_quiet(const std::filesystem::path& folder, std::chrono::milliseconds quiet,
                        std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    auto seen = files_of(folder);
    auto since = Clock::now();
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        auto now_seen = files_of(folder);
        if (now_seen != seen) {
            seen = std::move(now_seen);
            since = Clock::now();
        } else if (Clock::now() - since >= quiet) {
            return true;
        }
    }
    return false;
}

TEST(DesktopProgram, AnImageAddedWhileTheServiceIsDownIsUploadedWhenItIsBackAndShowsAfterAReload) {
    std::unique_ptr<devservice::DevService> service = gtk::testing::start_demo_service(kUserName);
    if (!service) GTEST_SKIP() << "needs the demo configuration (KORVANE_DEV_TRUST_CERT)";
    const std::string user = gtk::testing::dev_user_id(kUserName);

    test::TempFolder home{"korvane-gtk-offline-upload"};
    // In a folder where nothing else happens while the file chooser lists it (page_probe.h).
    const std::filesystem::path image = home.path() / "Pictures" / "whiteboard.png";
    std::filesystem::create_directories(image.parent_path());
    ASSERT_EQ(run_command("convert -size 120x80 gradient:'#16a34a'-'#f43f5e' '" + image.string() + "'"), 0)
        << "ImageMagick's convert is needed";
    const std::string image_bytes = test::read_file(image);

    gtk::testing::exempt_glib_quark_array();
    FrontEndRun run_state(*service);
    bool paused = false;
    auto walk = [&](FrontEndWalk& walking) {
        auto step = [&]() -> bool {
            if (!walking.ok(run_state.signed_in())) return false;
            if (!run_state.wait_quiet(1500ms, 30s)) return walking.fail("the first sync did not settle");
            std::optional<std::string> id = gtk::testing::open_new_thing(walking, run_state, kTitle);
            if (!id) return false;
            if (!run_state.wait_quiet(1500ms, 30s)) return walking.fail("the thing view did not settle");

            // The service goes away; the image is chosen and kept on this computer.
            service->pause();
            paused = true;
            if (!gtk::testing::choose_attachment(walking, image, "offline-upload")) return false;
            if (!wait_until([&] { return kept_copy_exists(home.path(), image, image_bytes); }, 30s)) {
                screenshot("offline-upload-not-kept.png");
                return walking.fail("the image was not kept in the profile");
            }
            // The kept file's transaction and the thing's change with its block have been written.
            if (!wait_profile_quiet(home.path(), 1500ms, 30s))
                return walking.fail("the profile did not settle");
            screenshot("frontend-offline-upload-kept.png");
            if (!service->attachments().empty()) return walking.fail("an object reached a stopped service");

            // The service is back: the front end finds it (its session re-check) and uploads.
            if (Result<void> resumed = service->resume(); !resumed) return walking.fail(resumed.error());
            paused = false;
            std::optional<devservice::DevAttachments::Stored> stored;
            if (!wait_until(
                    [&] {
                        for (const auto& object : service->attachments())
                            if (object.bytes == image_bytes) stored = object;
                        return stored.has_value();
                    },
                    150s)) {
                screenshot("offline-upload-not-uploaded.png");
                return walking.fail("the kept image was not uploaded after the service came back");
            }
            const std::string folder = "things/" + user + "/" + *id + "/";
            if (stored->key.rfind(folder, 0) != 0) walking.fail("the object's key is " + stored->key);
            // The thing then records the service's key, and the service has it.
            if (!wait_until(
                    [&] {
                        return run_state
                            .first_since(0,
                                         [&](const devservice::DevRequest& r) {
                                             return r.path.find("things.upsert") != std::string::npos &&
                                                    r.body.find(stored->key) != std::string::npos;
                                         })
                            .has_value();
                    },
                    60s))
                return walking.fail("the thing's new storage key did not reach the service");
            if (!run_state.wait_quiet(1500ms, 30s))
                return walking.fail("the sync after the upload did not settle");

            // A reload: the thing view shows the image read back from the service.
            auto reads = [&] {
                std::size_t count = 0;
                for (const auto& object : service->attachments())
                    if (object.key == stored->key) count += object.reads;
                return count;
            };
            const std::size_t reads_before = reads();
            std::optional<fw::WindowHandle> main = walking.window("main");
            if (!main) return walking.fail("no main window");
            Result<Url> here = main->url();
            if (!here || !main->navigate(*here)) return walking.fail("cannot reload the thing view");
            if (!wait_until([&] { return reads() > reads_before; }, 60s)) {
                screenshot("offline-upload-not-shown.png");
                return walking.fail("the reloaded thing view did not read the image from the service");
            }
            if (!run_state.wait_quiet(1500ms, 30s)) return walking.fail("the reloaded page did not settle");
            screenshot("frontend-offline-upload.png");
            return true;
        };
        (void)step();
        if (paused) (void)service->resume();
    };
    gtk::testing::expect_walk(home.path(), walk);
}

}  // namespace
}  // namespace korvane::offline_upload
