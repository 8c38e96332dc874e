// What both sides of the front-end start benchmark share (scripts/bench-frontend-start): the page
// script that tells the process when "/today" has rendered its things, and the CPU time of the
// process with every process it started (WebKit's web and network processes).
#pragma once

#include <dirent.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace korvane::bench {

// The name of the script message handler the probe posts to.
inline constexpr const char* kProbeHandler = "korvaneBenchProbe";

// Keystrokes into the add field and ticks of a row that the probe times after the render.
inline constexpr int kInteractions = 20;

// The performance mark the page sets when its sync bootstrap begins the first sync
// (frontend/src/desktop/sync/sync-bootstrap.ts).
inline constexpr const char* kFirstSyncMark = "korvane:first-sync";

// What the probe does once "/today" has rendered: time the keystrokes and ticks (`Interact`), or
// wait for the first sync's start, with no input (`FirstSyncAtRest`) or with a key typed into the add
// field every 300 ms until it begins (`FirstSyncTyping`, at most 60 s of keys).
enum class ProbeMode { Interact, FirstSyncAtRest, FirstSyncTyping };

inline ProbeMode probe_mode(const std::string& name) {
    if (name == "first-sync-rest") return ProbeMode::FirstSyncAtRest;
    if (name == "first-sync-typing") return ProbeMode::FirstSyncTyping;
    return ProbeMode::Interact;
}

// Runs at the start of every top-level document. On "/today" it waits until the page's list has
// read its rows and holds `rows` of them (`data-count`; a long list renders only what is on screen)
// and posts, in the animation frame that paints them, {"page_ms": the time since the document's
// navigation began}. Then, at once (while the page's work after its first paint runs), it times what
// a person does next, each in a frame of its own: a keystroke into the add field and a tick of the
// first open row, from the event to the page holding the result with its layout done (React renders
// a discrete event's update before the next frame, so this is what that frame paints). Throughout
// each of the two it records the gaps between the animation frames the page paints (what the person
// sees: work of the page between the frames, its own or another's, holds the next frame up). It posts
// {"interacting": true} before and {"typing_ms": [...], "tick_ms": [...], "typing_gaps_ms": [...],
// "tick_gaps_ms": [...]} after. In the first sync's modes it posts, once the page has marked the first
// sync's start, {"first_sync_ms": the mark's time since the navigation began, "keys": keys typed}.
inline std::string probe_script(int rows, ProbeMode mode = ProbeMode::Interact) {
    const char* after_render = mode == ProbeMode::Interact          ? "interact"
                               : mode == ProbeMode::FirstSyncTyping ? "() => firstSync(true)"
                                                                    : "() => firstSync(false)";
    return "(() => {\n"
           "  if (location.pathname !== '/today') return;\n"
           "  const want = " +
           std::to_string(rows) +
           ";\n"
           "  const post = (value) => window.webkit.messageHandlers." +
           std::string(kProbeHandler) +
           ".postMessage(JSON.stringify(value));\n"
           "  const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));\n"
           "  const settled = async () => { await Promise.resolve(); await Promise.resolve(); "
           "void document.body.offsetHeight; };\n"
           "  const gaps = async (act) => {\n"
           "    const stamps = [];\n"
           "    let on = true;\n"
           "    const stamp = (at) => { stamps.push(at); if (on) requestAnimationFrame(stamp); };\n"
           "    requestAnimationFrame(stamp);\n"
           "    await act();\n"
           "    await frame();\n"
           "    on = false;\n"
           "    return stamps.slice(1).map((at, i) => at - stamps[i]);\n"
           "  };\n"
           "  const interact = async () => {\n"
           "    post({interacting: true});\n"
           "    const typing = [], tick = [];\n"
           "    const input = document.querySelector('.quick-input input');\n"
           "    const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;\n"
           "    const typingGaps = await gaps(async () => {\n"
           "      for (let i = 0; i < " +
           std::to_string(kInteractions) +
           "; i++) {\n"
           "        await frame();\n"
           "        const before = performance.now();\n"
           "        setValue.call(input, input.value + 'a');\n"
           "        input.dispatchEvent(new Event('input', {bubbles: true}));\n"
           "        await settled();\n"
           "        typing.push(performance.now() - before);\n"
           "      }\n"
           "    });\n"
           "    const tickGaps = await gaps(async () => {\n"
           "      for (let i = 0; i < " +
           std::to_string(kInteractions) +
           "; i++) {\n"
           "        await frame();\n"
           "        const row = document.querySelector('.thing-row:not(.done)');\n"
           "        if (!row) break;\n"
           "        const before = performance.now();\n"
           "        row.querySelector('input[type=checkbox]').click();\n"
           "        await settled();\n"
           "        tick.push(performance.now() - before);\n"
           "      }\n"
           "    });\n"
           "    post({typing_ms: typing, tick_ms: tick, typing_gaps_ms: typingGaps, tick_gaps_ms: "
           "tickGaps});\n"
           "  };\n"
           "  const firstSync = (typing) => {\n"
           "    const input = document.querySelector('.quick-input input');\n"
           "    const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;\n"
           "    let keys = 0;\n"
           "    const key = () => {\n"
           "      if (keys >= 200) return;\n"
           "      keys += 1;\n"
           "      input.dispatchEvent(new KeyboardEvent('keydown', {key: 'a', bubbles: true}));\n"
           "      setValue.call(input, input.value.length > 40 ? 'a' : input.value + 'a');\n"
           "      input.dispatchEvent(new Event('input', {bubbles: true}));\n"
           "    };\n"
           "    const typist = typing ? setInterval(key, 300) : null;\n"
           "    if (typing) key();\n"
           "    const check = () => {\n"
           "      const mark = performance.getEntriesByName('" +
           std::string(kFirstSyncMark) +
           "')[0];\n"
           "      if (!mark) { setTimeout(check, 20); return; }\n"
           "      if (typist !== null) clearInterval(typist);\n"
           "      post({first_sync_ms: mark.startTime, keys});\n"
           "    };\n"
           "    check();\n"
           "  };\n"
           "  const observer = new MutationObserver(() => {\n"
           "    const list = document.querySelector('.thing-rows[aria-busy=\"false\"]');\n"
           "    if (!list || Number(list.dataset.count) < want || !list.querySelector('li')) return;\n"
           "    observer.disconnect();\n"
           "    requestAnimationFrame(() => {\n"
           "      post({page_ms: performance.now(), count: Number(list.dataset.count)});\n"
           "      setTimeout(" +
           std::string(after_render) +
           ", 0);\n"
           "    });\n"
           "  });\n"
           "  observer.observe(document, {childList: true, subtree: true, attributes: true});\n"
           "})();";
}

// Adds the probe to the view's content manager; `posted` runs on the main thread with each message
// (a JSON text).
inline void install_probe(WebKitWebView* view, int rows, std::function<void(const std::string& json)> posted,
                          ProbeMode mode = ProbeMode::Interact) {
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
    const std::string source = probe_script(rows, mode);
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    auto* held =
        new std::function<void(const std::string&)>(std::move(posted));  // lives as long as the process
    const std::string signal = std::string("script-message-received::") + kProbeHandler;
    g_signal_connect(
        manager, signal.c_str(),
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
            char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
            const std::string json = text;
            g_free(text);
            (*static_cast<std::function<void(const std::string&)>*>(data))(json);
        }),
        held);
    webkit_user_content_manager_register_script_message_handler(manager, kProbeHandler);
}

// User plus system CPU time in milliseconds of this process and all its descendants, from /proc.
inline double process_tree_cpu_ms() {
    std::map<int, std::vector<int>> children;
    std::map<int, double> ticks;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            const int pid = std::atoi(entry->d_name);
            if (pid <= 0) continue;
            std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
            std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            const std::size_t close = text.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream fields(text.substr(close + 2));
            std::vector<std::string> values;
            for (std::string value; fields >> value;)
                values.push_back(value);
            // After the name: state(0) ppid(1) ... utime(11) stime(12).
            if (values.size() < 13) continue;
            children[std::stoi(values[1])].push_back(pid);
            ticks[pid] = std::stod(values[11]) + std::stod(values[12]);
        }
        closedir(proc);
    }
    double total = 0;
    std::vector<int> pending{static_cast<int>(getpid())};
    std::set<int> seen;
    while (!pending.empty()) {
        const int pid = pending.back();
        pending.pop_back();
        if (!seen.insert(pid).second) continue;
        total += ticks[pid];
        for (int child : children[pid])
            pending.push_back(child);
    }
    return total * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The proportional set size in KiB of this process and all its descendants (shared pages counted
// once over the processes that map them), from /proc.
inline long process_tree_pss_kib() {
    std::map<int, std::vector<int>> children;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            const int pid = std::atoi(entry->d_name);
            if (pid <= 0) continue;
            std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
            std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            const std::size_t close = text.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream fields(text.substr(close + 2));
            std::string state;
            int parent = 0;
            fields >> state >> parent;
            children[parent].push_back(pid);
        }
        closedir(proc);
    }
    long total = 0;
    std::vector<int> pending{static_cast<int>(getpid())};
    std::set<int> seen;
    while (!pending.empty()) {
        const int pid = pending.back();
        pending.pop_back();
        if (!seen.insert(pid).second) continue;
        std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
        for (std::string line; std::getline(rollup, line);)
            if (line.rfind("Pss:", 0) == 0) total += std::atol(line.c_str() + 4);
        for (int child : children[pid])
            pending.push_back(child);
    }
    return total;
}

// The probe's messages as the driver reads them: at the render, the CPU time and memory so far are
// taken (and the moment, on the monotonic clock); when the interactions begin, the CPU time and the
// moment again; at the interactions' message one line is printed, "rendered at_ms=... cpu_ms=...
// pss_mib=... interact_wall_ms=... interact_cpu_ms=... render={...} interactions={...}" (the
// interactions' wall and CPU time, all processes), and `done` runs. At the first sync's message the
// line is "first-sync at_ms=... cpu_ms=... render={...} sync={...}" (the moment and the CPU time so
// far), and `done` runs.
class ProbeReport {
public:
    explicit ProbeReport(std::function<void()> done) : m_done(std::move(done)) {}

    void posted(const std::string& json) {
        if (json.find("\"page_ms\"") != std::string::npos) {
            m_at_ms = now_ms();
            m_cpu_ms = process_tree_cpu_ms();
            m_pss_kib = process_tree_pss_kib();
            m_rendered = json;
            return;
        }
        if (json.find("\"interacting\"") != std::string::npos) {
            m_interact_at_ms = now_ms();
            m_interact_cpu_ms = process_tree_cpu_ms();
            return;
        }
        if (json.find("\"first_sync_ms\"") != std::string::npos) {
            std::printf("first-sync at_ms=%.1f cpu_ms=%.1f render=%s sync=%s\n", now_ms(),
                        process_tree_cpu_ms(), m_rendered.c_str(), json.c_str());
            std::fflush(stdout);
            m_done();
            return;
        }
        std::printf(
            "rendered at_ms=%.1f cpu_ms=%.1f pss_mib=%.1f interact_wall_ms=%.1f interact_cpu_ms=%.1f "
            "render=%s "
            "interactions=%s\n",
            m_at_ms, m_cpu_ms, static_cast<double>(m_pss_kib) / 1024.0, now_ms() - m_interact_at_ms,
            process_tree_cpu_ms() - m_interact_cpu_ms, m_rendered.c_str(), json.c_str());
        std::fflush(stdout);
        m_done();
    }

private:
    static double now_ms() {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    std::function<void()> m_done;
    double m_at_ms = 0;
    double m_cpu_ms = 0;
    double m_interact_at_ms = 0;
    double m_interact_cpu_ms = 0;
    long m_pss_kib = 0;
    std::string m_rendered = "{}";
};

}  // namespace korvane::bench
