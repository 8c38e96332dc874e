/*
 * Remembers size, position and flags of windows by label and applies them when a window is
 * configured again. load() fills the map from a JSON file, restore() changes a window's attributes
 * from it, record() updates it from a snapshot, and save() writes it back if something changed.
 * The map and its dirty flag are used under one lock, while a second lock keeps file writes one
 * after another. Labels on the denylist are left out when loading, restoring and recording.
 */
#include "framework/window_state_store.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <utility>

#include "base/atomic_file.h"
#include "base/diagnostics.h"
#include "base/json_text.h"
#include "base/outside_json.h"

namespace korvane::fw::detail {

namespace {

// Beyond these a value is not a window anybody placed; the entry is dropped as malformed.
constexpr double kMaxExtent = 100000;
// Applied in both directions, since a monitor left of or above the main one has negative
// coordinates.
constexpr double kMaxCoordinate = 1000000;
// How much of a restored window must lie on a monitor (logical pixels, or the whole window when it is
// smaller): enough to see and grab it.
constexpr double kMinVisibleWidth = 64;
constexpr double kMinVisibleHeight = 32;

// Ties a name from the settings to its bit; a new flag needs a row in the table below before the
// settings can select it.
struct FlagName {
    const char* name;
    uint32_t flag;
};
constexpr FlagName kFlagNames[] = {
    {"size", kStateSize},       {"position", kStatePosition},       {"maximized", kStateMaximized},
    {"visible", kStateVisible}, {"decorations", kStateDecorations}, {"fullscreen", kStateFullscreen},
};

std::optional<double> number_in(const Json& object, const char* key, double low, double high) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    double value = it->get<double>();
    // The finite test is needed besides the range: NaN is neither below low nor above high and
    // would pass.
    if (!std::isfinite(value) || value < low || value > high) return std::nullopt;
    return value;
}

// A missing flag keeps its default; a flag of another type makes the entry malformed.
bool read_flag(const Json& object, const char* key, bool& out) {
    auto it = object.find(key);
    if (it == object.end()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
}

std::optional<SavedWindowState> parse_entry(const Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    SavedWindowState saved;
    bool has_width = entry.contains("width");
    bool has_height = entry.contains("height");
    // Size and position may each be missing, but not by half: an entry with a width of 800 and no
    // height is rejected as a whole. number_in() returns the same nothing for absent and for bad
    // values, so presence is checked separately.
    if (has_width || has_height) {
        auto width = number_in(entry, "width", 1, kMaxExtent);
        auto height = number_in(entry, "height", 1, kMaxExtent);
        if (!width || !height) return std::nullopt;
        saved.size = LogicalSize{*width, *height};
    }
    if (entry.contains("x") || entry.contains("y")) {
        auto x = number_in(entry, "x", -kMaxCoordinate, kMaxCoordinate);
        auto y = number_in(entry, "y", -kMaxCoordinate, kMaxCoordinate);
        if (!x || !y) return std::nullopt;
        saved.position = LogicalPosition{*x, *y};
    }
    if (!read_flag(entry, "maximized", saved.maximized) ||
        !read_flag(entry, "fullscreen", saved.fullscreen) || !read_flag(entry, "visible", saved.visible) ||
        !read_flag(entry, "decorations", saved.decorations)) {
        return std::nullopt;
    }
    return saved;
}

Json entry_json(const SavedWindowState& saved) {
    Json entry = Json::object();
    // An unknown size or position is left out instead of written as zero or null, because
    // parse_entry() takes a missing pair as unknown but a null or a zero width as malformed.
    if (saved.size) {
        entry["width"] = saved.size->width;
        entry["height"] = saved.size->height;
    }
    if (saved.position) {
        entry["x"] = saved.position->x;
        entry["y"] = saved.position->y;
    }
    entry["maximized"] = saved.maximized;
    entry["fullscreen"] = saved.fullscreen;
    entry["visible"] = saved.visible;
    entry["decorations"] = saved.decorations;
    return entry;
}

// Whether a window at `position` with `size` (logical) shows enough of itself on some monitor.
bool lies_on_a_monitor(LogicalPosition position, LogicalSize size, const std::vector<Monitor>& monitors) {
    const double need_width = std::min(size.width, kMinVisibleWidth);
    const double need_height = std::min(size.height, kMinVisibleHeight);
    for (const auto& monitor : monitors) {
        const double scale = monitor.scale_factor > 0 ? monitor.scale_factor : 1.0;
        const double left = monitor.position.x / scale;
        const double top = monitor.position.y / scale;
        const double right = left + monitor.size.width / scale;
        const double bottom = top + monitor.size.height / scale;
        // Negative when the window and the monitor are apart. On a monitor from 0 to 1920, a
        // window 800 wide at x = 1850 shows 70 and passes the 64 needed; at x = 1880 it shows 40
        // and fails.
        const double overlap_width = std::min(right, position.x + size.width) - std::max(left, position.x);
        const double overlap_height = std::min(bottom, position.y + size.height) - std::max(top, position.y);
        if (overlap_width >= need_width && overlap_height >= need_height) return true;
    }
    return false;
}

// Whole logical pixels: the file is read by people too, and sub-pixel noise from a scale would make
// every capture look like a change.
double whole(double value) {
    return std::round(value);
}

}  // namespace

WindowStateSettings parse_window_state_settings(const Json& settings) {
    WindowStateSettings parsed;
    if (!settings.is_object()) return parsed;
    if (auto flags = settings.find("stateFlags"); flags != settings.end() && flags->is_array()) {
        // A list in the settings replaces the default flags instead of adding to them: ["size",
        // "position"] gives just those two bits, and an empty list switches everything off.
        // Without a list the defaults stay. Unknown names are skipped.
        parsed.flags = 0;
        for (const auto& name : *flags) {
            if (!name.is_string()) continue;
            for (const auto& known : kFlagNames) {
                if (name.get<std::string>() == known.name) parsed.flags |= known.flag;
            }
        }
    }
    if (auto deny = settings.find("denylist"); deny != settings.end() && deny->is_array()) {
        for (const auto& label : *deny) {
            if (label.is_string()) parsed.denylist.push_back(label.get<std::string>());
        }
    }
    return parsed;
}

// The first query that fails ends the reading with its error, so a snapshot is never half filled.
Result<WindowSnapshot> read_window_snapshot(NativeWindow& window) {
    WindowSnapshot snapshot;
    snapshot.visible = TRY(window.is_visible());
    snapshot.minimized = TRY(window.is_minimized());
    snapshot.maximized = TRY(window.is_maximized());
    snapshot.fullscreen = TRY(window.is_fullscreen());
    snapshot.position = TRY(window.outer_position());
    snapshot.size = TRY(window.inner_size());
    snapshot.scale_factor = TRY(window.scale_factor());
    return snapshot;
}

std::map<std::string, SavedWindowState> parse_window_state_file(std::string_view text) {
    std::map<std::string, SavedWindowState> windows;
    // No entry nests deeply; a file that does is not ours and is not built at all.
    const std::optional<Json> document = parse_outside_json(text);
    if (!document || !document->is_object()) return windows;
    for (const auto& [label, entry] : document->items()) {
        // A malformed entry costs only its own window; the others are still read.
        if (auto saved = parse_entry(entry)) windows[label] = *saved;
    }
    return windows;
}

std::string window_state_file_text(const std::map<std::string, SavedWindowState>& windows) {
    Json document = Json::object();
    for (const auto& [label, saved] : windows)
        document[label] = entry_json(saved);
    return document.dump(2) + "\n";
}

WindowStateStore::WindowStateStore(WindowStateSettings settings, std::filesystem::path file)
    : m_settings(std::move(settings)), m_file(std::move(file)) {}

bool WindowStateStore::handles(const std::string& label) const {
    return std::find(m_settings.denylist.begin(), m_settings.denylist.end(), label) ==
           m_settings.denylist.end();
}

void WindowStateStore::load() {
    auto bytes = read_file(m_file);
    // No readable file, as on a first start, leaves the store as it is.
    if (!bytes) return;
    auto windows = parse_window_state_file(*bytes);
    // Since save() writes the whole map, entries of labels now on the denylist disappear from the
    // file at the next write. Loading does not set the dirty flag, so it does not cause that write
    // itself.
    std::erase_if(windows, [&](const auto& entry) { return !handles(entry.first); });
    (void)m_data.with_lock([&](Data& data) { data.windows = std::move(windows); });
}

void WindowStateStore::restore(WindowConfig& attributes, const std::vector<Monitor>& monitors) const {
    if (!handles(attributes.label)) return;
    auto saved = this->saved(attributes.label);
    if (!saved) return;
    const uint32_t flags = m_settings.flags;
    // The size comes before the position because the test below uses the width and height the
    // window will really have: the saved ones if restored, otherwise the configured ones.
    if ((flags & kStateSize) && saved->size) {
        attributes.width = saved->size->width;
        attributes.height = saved->size->height;
    }
    if ((flags & kStatePosition) && saved->position &&
        lies_on_a_monitor(*saved->position, LogicalSize{attributes.width, attributes.height}, monitors)) {
        attributes.x = saved->position->x;
        attributes.y = saved->position->y;
        // Without this, a window configured as centred would keep that setting beside the restored
        // coordinates. If the saved place is no longer on a monitor, x, y and center all stay as
        // configured.
        attributes.center = false;
    }
    if (flags & kStateMaximized) attributes.maximized = saved->maximized;
    if (flags & kStateFullscreen) attributes.fullscreen = saved->fullscreen;
    if (flags & kStateDecorations) attributes.decorations = saved->decorations;
    // Works in one direction only: a saved "visible" shows a window configured as hidden, but a
    // saved "hidden" never hides one.
    if ((flags & kStateVisible) && saved->visible) attributes.visible = true;
}

void WindowStateStore::record(const std::string& label, const WindowSnapshot& snapshot, bool decorations) {
    // While minimised nothing is recorded, so the state from before remains the one to restore.
    if (!handles(label) || snapshot.minimized) return;
    const double scale = snapshot.scale_factor > 0 ? snapshot.scale_factor : 1.0;
    (void)m_data.with_lock([&](Data& data) {
        SavedWindowState next = data.windows.count(label) ? data.windows[label] : SavedWindowState{};
        next.maximized = snapshot.maximized;
        next.fullscreen = snapshot.fullscreen;
        next.visible = snapshot.visible;
        next.decorations = decorations;
        // A maximised or fullscreen window has the geometry of its monitor. Skipping it keeps the
        // last normal one: a window of 800 by 600 that is maximised is saved as maximised with 800
        // by 600. A size with a zero side is passed over as well, though the position is still
        // taken.
        if (!snapshot.maximized && !snapshot.fullscreen) {
            if (snapshot.size.width > 0 && snapshot.size.height > 0) {
                next.size =
                    LogicalSize{whole(snapshot.size.width / scale), whole(snapshot.size.height / scale)};
            }
            next.position =
                LogicalPosition{whole(snapshot.position.x / scale), whole(snapshot.position.y / scale)};
        }
        auto it = data.windows.find(label);
        // An unchanged state leaves the dirty flag alone, which spares save() a write.
        if (it != data.windows.end() && it->second == next) return;
        data.windows[label] = next;
        data.dirty = true;
    });
}

void WindowStateStore::save() {
    // Held through the file write, so that two savers cannot finish in the wrong order and leave
    // the older text on disk. The data lock is taken inside it and only briefly; record() does not
    // wait for the disk.
    std::lock_guard write_lock(m_write_mutex);
    auto pending = m_data.with_lock([](Data& data) -> std::optional<std::string> {
        if (!data.dirty) return std::nullopt;
        // Cleared together with taking the text. A record() that comes in during the write sets it
        // again, so its change goes out with the next save instead of being lost.
        data.dirty = false;
        return window_state_file_text(data.windows);
    });
    if (!pending || !*pending) return;
    std::error_code ignored;
    // An error here is not looked at, because a missing directory makes the write below fail, and
    // that failure is reported.
    std::filesystem::create_directories(m_file.parent_path(), ignored);
    auto written = write_file_atomically(m_file, **pending);
    if (!written) {
        // Marked for the next chance (the next close, focus change or exit).
        (void)m_data.with_lock([](Data& data) { data.dirty = true; });
        diag_line("[window-state] cannot save ", m_file.string(), ": ", written.error().error.text);
    }
}

std::optional<SavedWindowState> WindowStateStore::saved(const std::string& label) const {
    auto found = m_data.with_lock([&](const Data& data) -> std::optional<SavedWindowState> {
        auto it = data.windows.find(label);
        if (it == data.windows.end()) return std::nullopt;
        return it->second;
    });
    // Two layers become one: no result from the lock and no entry for the label both come out as
    // nothing. The caller gets a copy and needs no lock to use it.
    return found ? *found : std::nullopt;
}

}  // namespace korvane::fw::detail
