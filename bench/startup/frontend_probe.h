// What both sides of the front-end start benchmark share (scripts/bench-frontend-start): the page
// script that tells the process when "/today" has rendered its things, and the CPU time of the
// process with every process it started (WebKit's web and network processes).
#pragma once

#include <dirent.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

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

// Runs at the start of every top-level document; on "/today" it waits until the page shows
// `rows` thing rows and posts once, in the animation frame that paints them, the time since the
// document's navigation began.
inline std::string probe_script(int rows) {
    return "(() => {\n"
           "  if (location.pathname !== '/today') return;\n"
           "  const want = " +
           std::to_string(rows) +
           ";\n"
           "  const observer = new MutationObserver(() => {\n"
           "    if (document.querySelectorAll('.thing-rows > li').length < want) return;\n"
           "    observer.disconnect();\n"
           "    requestAnimationFrame(() => window.webkit.messageHandlers." +
           std::string(kProbeHandler) +
           ".postMessage(String(performance.now())));\n"
           "  });\n"
           "  observer.observe(document, {childList: true, subtree: true});\n"
           "})();";
}

// Adds the probe to the view's content manager; `rendered` runs on the main thread at the post, with
// the page's time in milliseconds.
inline void install_probe(WebKitWebView* view, int rows, std::function<void(double page_ms)> rendered) {
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
    const std::string source = probe_script(rows);
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    auto* held = new std::function<void(double)>(std::move(rendered));  // lives as long as the process
    const std::string signal = std::string("script-message-received::") + kProbeHandler;
    g_signal_connect(
        manager, signal.c_str(),
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
            char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
            const double page_ms = std::atof(text);
            g_free(text);
            (*static_cast<std::function<void(double)>*>(data))(page_ms);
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

// The line the driver reads: the CPU time so far and the page's own time, then the process exits.
inline void report_rendered(double page_ms) {
    std::printf("rendered cpu_ms=%.1f page_ms=%.1f\n", process_tree_cpu_ms(), page_ms);
    std::fflush(stdout);
}

}  // namespace korvane::bench
