// The window-state plugin's engine side: keeps the position, size and state flags of every window whose
// label is not on the plugin's deny list, puts them back when a window of that label is built again,
// and keeps them across starts in "window-state.json" in the application's configuration folder.
//
// Owner: AppCore, one store per application, made only when the "window-state" plugin was added and the
// configuration folder is known. Threads: read_window_snapshot and restore run on the main thread (they
// touch native windows or the attributes of a window being built); record, save and saved() are safe
// from any thread (the entries sit behind one lock; writes of the file are serialised by another).
// Lifetime: the application's.
//
// The file is advisory: a missing, unreadable or malformed file, and any malformed entry in it, are
// ignored (the windows then open where the program puts them), and a failed write is reported as one
// diagnostics line and otherwise dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/guarded.h"
#include "base/json.h"
#include "base/result.h"
#include "framework/backend.h"
#include "framework/config.h"
#include "framework/types.h"

namespace korvane::fw::detail {

// What a store keeps and restores. "stateFlags" is "all" (the default) or an array of these names.
enum WindowStateFlag : uint32_t {
    kStateSize = 1u << 0,
    kStatePosition = 1u << 1,
    kStateMaximized = 1u << 2,
    kStateVisible = 1u << 3,
    kStateDecorations = 1u << 4,
    kStateFullscreen = 1u << 5,
    kStateAll = (1u << 6) - 1,
};

struct WindowStateSettings {
    uint32_t flags = kStateAll;
    std::vector<std::string> denylist;
};

// The plugin's settings object: {"stateFlags": "all" | [names], "denylist": [labels]}. Unknown flag names
// and non-string labels are skipped; a "stateFlags" that is neither form means all.
WindowStateSettings parse_window_state_settings(const Json& settings);

// One window as saved. Logical pixels; position is the outer frame, size the inner size.
struct SavedWindowState {
    std::optional<LogicalSize> size;
    std::optional<LogicalPosition> position;
    bool maximized = false;
    bool fullscreen = false;
    bool visible = true;
    bool decorations = true;
    friend bool operator==(const SavedWindowState&, const SavedWindowState&) = default;
};

// A live window as read from its native object (physical pixels, as the backend reports them).
struct WindowSnapshot {
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    bool fullscreen = false;
    PhysicalPosition<int32_t> position;
    PhysicalSize<uint32_t> size;
    double scale_factor = 1.0;
};

// Main thread. Fails when any query of the native window fails.
Result<WindowSnapshot> read_window_snapshot(NativeWindow& window);

// The file's content: an object of labels to entries. A malformed document, one nested deeper than
// kMaxJsonDepth included, gives no entries; a malformed entry is left out.
std::map<std::string, SavedWindowState> parse_window_state_file(std::string_view text);
std::string window_state_file_text(const std::map<std::string, SavedWindowState>& windows);

class WindowStateStore {
public:
    WindowStateStore(WindowStateSettings settings, std::filesystem::path file);

    const std::filesystem::path& file() const { return m_file; }
    // True for a label that is not on the deny list.
    bool handles(const std::string& label) const;
    // Reads the file (once, at start-up). Entries of denied labels are dropped.
    void load();
    // Main thread, while the window `attributes.label` is being built: puts the saved state into its
    // attributes. A saved position is used only when the window would then lie on one of `monitors`
    // (a monitor that was unplugged since must not swallow the window); a saved "visible" may show a
    // window that was asked for hidden but never hides one that the program opens for the user.
    void restore(WindowConfig& attributes, const std::vector<Monitor>& monitors) const;
    // Takes in a window's state. An iconified window keeps its last saved geometry; a maximized or
    // full-screen one keeps its last normal position and size, so that leaving those states later goes
    // back to them.
    void record(const std::string& label, const WindowSnapshot& snapshot, bool decorations);
    // Writes the file when something changed since the last write.
    void save();
    std::optional<SavedWindowState> saved(const std::string& label) const;

private:
    struct Data {
        std::map<std::string, SavedWindowState> windows;
        bool dirty = false;
    };

    WindowStateSettings m_settings;
    std::filesystem::path m_file;
    Guarded<Data> m_data;
    std::mutex m_write_mutex;  // one writer of the file at a time
};

}  // namespace korvane::fw::detail
