/*
 * Tells the three ordinary windows from other labels and collects those that are open.
 */
#include "desktop/window_labels.h"

#include <optional>

#include "framework/app.h"

namespace korvane::desktop {

bool is_ordinary_window_label(std::string_view label) {
    return label == kMainWindowLabel || label == kQuickAddWindowLabel || label == kTrayWindowLabel;
}

std::vector<fw::WindowHandle> collect_open_windows(const fw::App& app) {
    std::vector<fw::WindowHandle> open;
    for (const char* label : {kMainWindowLabel, kQuickAddWindowLabel, kTrayWindowLabel}) {
        // A label without a window gives nullopt and is skipped, so the result may be empty.
        if (std::optional<fw::WindowHandle> window = app.get_webview_window(label)) open.push_back(*window);
    }
    return open;
}

}  // namespace korvane::desktop
