// What the front end's attachment walks share beside frontend_walk.h: a thing of their own opened in
// the thing view, a file chosen in the engine's file chooser, and the one GLib allocation that the
// chooser leaves for LeakSanitizer to report.
//
// Threads: open_new_thing and choose_attachment run on the walker's thread, exempt_glib_quark_array
// on the test's thread before the application starts.
#pragma once

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "gtk/frontend_walk.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVANE_TEST_LSAN 1
#endif
#elif defined(__SANITIZE_ADDRESS__)
#define KORVANE_TEST_LSAN 1
#endif
#ifdef KORVANE_TEST_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace korvane::gtk::testing {

// The engine's file chooser, by its window title (a pattern of xdotool's --name).
inline constexpr const char* kFileChooserTitle = "File|文件";
// "Add attachment" in the thing view, from the main window's outer top left corner (the window is
// 1200 x 800 at the X screen's top left corner without a window manager).
inline constexpr int kAddAttachmentX = 303;
inline constexpr int kAddAttachmentY = 600;

// GLib keeps its quark names in an array that it replaces by a larger copy when it fills up, and
// leaves the old one behind on purpose (readers look it up without a lock). GTK's file chooser makes
// enough quarks to fill the first array, which LeakSanitizer then reports as lost. Found before the
// chooser runs (the one pointer in GLib's own data whose second slot is the first quark's name) and
// exempted alone, so every other allocation stays leak-checked.
#ifdef KORVANE_TEST_LSAN
// A word of readable memory, wherever it lies (a heap block's redzone included).
__attribute__((no_sanitize("address"))) inline std::uintptr_t read_word(std::uintptr_t at) {
    return *reinterpret_cast<const std::uintptr_t*>(at);
}
#endif

inline void exempt_glib_quark_array() {
#ifdef KORVANE_TEST_LSAN
    const char* first = g_quark_to_string(1);
    if (!first) return;
    struct Range {
        std::uintptr_t begin;
        std::uintptr_t end;
    };
    std::vector<Range> readable;
    std::vector<Range> glib_data;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        Range range{};
        char permissions[5] = {};
        if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %4s", &range.begin, &range.end,
                        permissions) != 3)
            continue;
        if (permissions[0] != 'r') continue;
        readable.push_back(range);
        if (permissions[1] == 'w' && line.find("libglib-2.0.so") != std::string::npos)
            glib_data.push_back(range);
    }
    auto inside = [&](std::uintptr_t at, std::size_t size) {
        return std::any_of(readable.begin(), readable.end(),
                           [&](const Range& r) { return at >= r.begin && at + size <= r.end; });
    };
    for (const Range& range : glib_data) {
        for (std::uintptr_t at = range.begin; at + sizeof(void*) <= range.end; at += sizeof(void*)) {
            const std::uintptr_t candidate = read_word(at);
            if (candidate % alignof(void*) != 0 || !inside(candidate, 2 * sizeof(void*))) continue;
            if (read_word(candidate) == 0 &&
                read_word(candidate + sizeof(void*)) == reinterpret_cast<std::uintptr_t>(first)) {
                __lsan_ignore_object(reinterpret_cast<const void*>(candidate));
                return;
            }
        }
    }
#endif
}

// The id of the thing titled `title` inside a things.upsert body.
inline std::optional<std::string> thing_id(const Json& value, const std::string& title) {
    if (value.is_object()) {
        if (value.value("title", "") == title && value.contains("id") && value["id"].is_string())
            return value["id"].get<std::string>();
        for (const auto& [key, inner] : value.items())
            if (auto found = thing_id(inner, title)) return found;
    } else if (value.is_array()) {
        for (const Json& inner : value)
            if (auto found = thing_id(inner, title)) return found;
    }
    return std::nullopt;
}

// Types `title` into "/today"'s quick input, waits until the thing reaches the service and opens it
// in the thing view ("/today?thing=<id>", a page load). Answers the thing's id, or nothing after
// recording why in `walking`.
inline std::optional<std::string> open_new_thing(FrontEndWalk& walking, const FrontEndRun& run_state,
                                                 const std::string& title) {
    using namespace std::chrono_literals;
    (void)run_command("xdotool type --delay 30 '" + title + "' && xdotool key Return");
    std::optional<std::string> id;
    if (!wait_until(
            [&] {
                const auto upsert = run_state.first_since(0, [&](const devservice::DevRequest& r) {
                    return r.path.find("things.upsert") != std::string::npos &&
                           r.body.find(title) != std::string::npos;
                });
                if (upsert) id = thing_id(Json::parse(upsert->body, nullptr, false), title);
                return id.has_value();
            },
            30s)) {
        walking.fail("the thing did not reach the service");
        return std::nullopt;
    }
    if (!run_state.wait_quiet(1500ms, 30s)) {
        walking.fail("the sync of the thing did not settle");
        return std::nullopt;
    }
    std::optional<fw::WindowHandle> main = walking.window("main");
    if (!main) {
        walking.fail("no main window");
        return std::nullopt;
    }
    Result<Url> here = main->url();
    if (!here) {
        walking.fail("the main window has no URL");
        return std::nullopt;
    }
    Result<Url> opened = Url::parse("/today?thing=" + *id, &*here);
    if (!opened || !main->navigate(*opened)) {
        walking.fail("cannot open the thing view");
        return std::nullopt;
    }
    if (!wait_until([&] { return walking.window_path("main") == "/today?thing=" + *id; }, 20s)) {
        walking.fail("the thing view did not open: " + walking.window_path("main"));
        return std::nullopt;
    }
    return id;
}

// Clicks the thing view's "Add attachment" to open the engine's file chooser and chooses `path` there
// (typed into its location field). Answers whether the chooser took it; `artifact_prefix` names the
// screenshots of the chooser.
inline bool choose_attachment(FrontEndWalk& walking, const std::string& path,
                              const std::string& artifact_prefix) {
    using namespace std::chrono_literals;
    walking.click("main", kAddAttachmentX, kAddAttachmentY);
    if (run_command("timeout 20 xdotool search --sync --onlyvisible --name '" +
                    std::string(kFileChooserTitle) + "' windowfocus --sync") != 0) {
        screenshot(artifact_prefix + "-no-chooser.png");
        return walking.fail("no file chooser");
    }
    screenshot(artifact_prefix + "-chooser.png");
    (void)run_command("xdotool key ctrl+l && xdotool type --delay 20 '" + path + "'");
    // The location field may complete the name as it is typed and take the first Return for that:
    // Return again until the chooser has gone.
    auto chooser_shown = [] {
        return run_command("xdotool search --onlyvisible --name '" + std::string(kFileChooserTitle) +
                           "' >/dev/null 2>&1") == 0;
    };
    for (int attempt = 0; attempt < 5; ++attempt) {
        (void)run_command("xdotool key Return");
        if (wait_until([&] { return !chooser_shown(); }, 3s)) return true;
    }
    return walking.fail("the file chooser did not take the file");
}

}  // namespace korvane::gtk::testing
