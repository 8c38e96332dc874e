// The migration survives a power loss at any point of a run. A killed process keeps everything it
// wrote in the page cache, so only a run whose flushes are watched can show a missing one: the run
// is carried once with every flush recorded, then each image a power loss could leave (what was
// flushed up to some point) is laid out on fresh folders and the run is taken up from there under
// the same rules as after a kill, except that a resend may now find its chunk gone.
#include "crash_run.h"

namespace korvane::migration::testing {
namespace {

class DurableReplay : public CrashRunTest {};

TEST_F(DurableReplay, EveryFlushedImageResumesToAVerifiedRun) {
    const fs::path recorded_root = m_root;
    WatchedStoreFiles files(0, WatchedStoreFiles::Images::Keep);
    {
        ScopedStoreFiles installed(files);
        drive(Loss::PowerLoss);
    }
    std::vector<DurableImage> images = files.images();
    // Before the first flush nothing of the run is on the disk.
    images.insert(images.begin(), DurableImage{});
    ASSERT_GT(images.size(), 10u);

    test::TempFolder homes("korvane-replay");
    for (std::size_t point = 0; point < images.size(); ++point) {
        SCOPED_TRACE("power lost after flush " + std::to_string(point));
        start_on(homes.path() / std::to_string(point));
        // The folders above the store's root are the user's data folder, there long before a run.
        fs::create_directories(m_root);
        images[point].materialize(recorded_root, m_root);
        drive(Loss::PowerLoss);
        if (HasFatalFailure() || HasFailure()) break;
    }
}

}  // namespace
}  // namespace korvane::migration::testing
