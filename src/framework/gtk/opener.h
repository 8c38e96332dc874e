// Hands URLs and files to the desktop's default applications through GIO. Main thread only (it may
// talk to D-Bus and spawn processes, which GIO does asynchronously where it can).
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace korvane::gtk {

Result<void> open_url(const std::string& url);
Result<void> open_path(const std::filesystem::path& path);
// Shows the item selected in its folder through the FileManager1 D-Bus service; without one, opens
// the folder.
Result<void> reveal_item_in_dir(const std::filesystem::path& path);

}  // namespace korvane::gtk
