// Hands URLs and files to the desktop's default applications through GIO. The calls are made on the
// main thread, where a page's hand-over is admitted or refused at once; the launch itself (finding the
// handler, starting it, the file manager's D-Bus call) runs on a worker of GIO's pool, since it may
// take as long as a program's start or a D-Bus timeout and would hold every window meanwhile.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"
#include "framework/backend.h"
#include "framework/gtk/page_hand_overs.h"

namespace korvane::gtk {

// Open for the time a window's page asks for a hand-over. Main thread only.
class PageRequest {
public:
    explicit PageRequest(std::shared_ptr<PageHandOvers> hand_overs);
    ~PageRequest();
    PageRequest(const PageRequest&) = delete;
    PageRequest& operator=(const PageRequest&) = delete;

    // Whether a hand-over may go now (PageHandOvers::admit).
    bool may_hand_over();

private:
    std::shared_ptr<PageHandOvers> m_hand_overs;
    PageRequest* m_outer;
};

// Main thread. `done` gets the outcome once, on the worker that made the launch (at once, on the
// calling thread, when a page's request is refused).
using OpenDone = fw::Backend::OpenDone;
void open_url(const std::string& url, OpenDone done);
void open_path(const std::filesystem::path& path, OpenDone done);
// Shows the item selected in its folder through the FileManager1 D-Bus service; without one, opens
// the folder.
void reveal_item_in_dir(const std::filesystem::path& path, OpenDone done);
// Starts the desktop's notification settings program (start_desktop_notification_settings) or, where
// none is installed, opens `fallback_uri` with its handler: one hand-over, however it goes, whose
// program is looked for and started on the worker too.
void open_notification_settings(const std::string& fallback_uri, OpenDone done);

}  // namespace korvane::gtk
