// What the benchmarks that drive real webviews (gtk_*) share: the CPU time of the whole program, the
// load average a run is read beside, the median of a run's samples, the watchdog of a run, and for the
// page boundary's benchmarks (gtk_ipc_bench, gtk_ipc_bare) the page loop that times the calls, the
// bare WebKitGTK window that is their yardstick and the runner that takes a page through its steps.
// Only GLib, GTK, WebKit and the JSON library: the bare process links nothing of the program.
#pragma once

#include <dirent.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace korvane::gtkbench {

inline double median_of(std::vector<double> runs) {
    if (runs.empty()) return 0;
    std::sort(runs.begin(), runs.end());
    const std::size_t half = runs.size() / 2;
    return runs.size() % 2 ? runs[half] : (runs[half - 1] + runs[half]) / 2;
}

// One run of a side: its wall time and the CPU time of the whole program (in the unit the benchmark
// records them in), and the load average read beside them.
struct Sample {
    double wall = 0;
    double cpu = 0;
    double load = 0;
};

// Each figure's median over a side's runs.
inline Sample median_sample(const std::vector<Sample>& samples) {
    std::vector<double> wall, cpu, load;
    for (const Sample& s : samples) {
        wall.push_back(s.wall);
        cpu.push_back(s.cpu);
        load.push_back(s.load);
    }
    return {median_of(std::move(wall)), median_of(std::move(cpu)), median_of(std::move(load))};
}

// The one-minute load average.
inline double load_average() {
    std::ifstream file("/proc/loadavg");
    double load = 0;
    file >> load;
    return load;
}

// CPU seconds of this process and of every process descended from it (the web and network
// processes, through any sandbox launcher in between).
inline double program_cpu_seconds() {
    timespec own{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own);
    double total = static_cast<double>(own.tv_sec) + static_cast<double>(own.tv_nsec) * 1e-9;
    std::map<long, std::vector<std::pair<long, double>>> children;  // parent -> (pid, cpu seconds)
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            const long pid = std::strtol(entry->d_name, nullptr, 10);
            if (pid <= 0) continue;
            std::ifstream file(std::string("/proc/") + entry->d_name + "/stat");
            std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            // The fields after the command name, which ends at the last ')'.
            const auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream fields(stat.substr(close + 2));
            std::string state;
            long parent = 0;
            fields >> state >> parent;
            std::string skip;
            for (int i = 0; i < 9; ++i)
                fields >> skip;
            double user = 0, system = 0;
            fields >> user >> system;
            children[parent].emplace_back(pid, (user + system) / tick);
        }
        closedir(proc);
    }
    std::vector<long> open{static_cast<long>(getpid())};
    while (!open.empty()) {
        const long parent = open.back();
        open.pop_back();
        for (auto [pid, cpu] : children[parent]) {
            total += cpu;
            open.push_back(pid);
        }
    }
    return total;
}

// A run that never reports ends the program instead of hanging it: arm() at the start of each run
// replaces the deadline of the one before, and `expired` (which ends the program with exit code 3)
// runs when a deadline passes.
class RunWatchdog {
public:
    RunWatchdog() = default;
    RunWatchdog(const RunWatchdog&) = delete;
    RunWatchdog& operator=(const RunWatchdog&) = delete;
    ~RunWatchdog() {
        if (m_source != 0) g_source_remove(m_source);
    }

    void arm(std::function<void()> expired) {
        if (m_source != 0) g_source_remove(m_source);
        m_expired = std::move(expired);
        m_source = g_timeout_add_seconds(600, &RunWatchdog::expire, this);
    }

private:
    static gboolean expire(gpointer data) {
        auto* self = static_cast<RunWatchdog*>(data);
        std::fprintf(stderr, "a run did not finish\n");
        self->m_source = 0;
        self->m_expired();
        return G_SOURCE_REMOVE;
    }

    guint m_source = 0;
    std::function<void()> m_expired;
};

// ---- The page boundary's round trips (gtk_ipc_bench, gtk_ipc_bare) ----

using PageJson = nlohmann::ordered_json;

// The loop every measured page runs. The page defines `call(kind, size)`, which makes one call and
// returns its answer, and `report(object)`. run() reports {warm: true} after the warm-up and waits for
// the native side to sample the CPU time and call benchGo(); then it times `count` calls and reports
// {kind, size, ms}, or {kind, size, error}.
constexpr const char* kPageLoop = R"JS(
  let go = null;
  window.benchGo = () => { const resolve = go; go = null; resolve(); };
  const warm = () => new Promise((resolve) => { go = resolve; report({warm: true}); });
  const typedBuffers = new Map();
  const plainArrays = new Map();
  const intoBuffers = new Map();
  function typedOf(size) {
    if (!typedBuffers.has(size)) {
      const bytes = new Uint8Array(size);
      for (let i = 0; i < size; i++) bytes[i] = (i * 7) & 255;
      typedBuffers.set(size, bytes);
    }
    return typedBuffers.get(size);
  }
  function plainOf(size) {
    if (!plainArrays.has(size)) plainArrays.set(size, Array.from(typedOf(size)));
    return plainArrays.get(size);
  }
  function intoOf(size) {
    if (!intoBuffers.has(size)) intoBuffers.set(size, new Uint8Array(size));
    return intoBuffers.get(size);
  }
  async function run(kind, size, warmup, count) {
    try {
      for (let i = 0; i < warmup; i++) await call(kind, size);
      await warm();
      const expected = kind === "small" ? "hello" : size;
      const start = performance.now();
      for (let i = 0; i < count; i++) {
        let answer = await call(kind, size);
        if (typeof answer === "object" && answer !== null) answer = answer.length;
        if (answer !== expected) throw new Error("unexpected answer " + JSON.stringify(answer));
      }
      report({kind, size, ms: performance.now() - start});
    } catch (error) {
      report({kind, size, error: String(error)});
    }
  }
)JS";

// One step of a side: `calls` timed calls of `kind` with `size` bytes after `warmup` untimed ones.
// A step whose side is "memcpy" runs in this process, not in a page.
struct Step {
    std::string side;
    std::string kind;
    std::size_t size = 0;
    int warmup = 0;
    int calls = 0;
};

// Takes the pages through their steps one after another: starts a step, samples the CPU time when the
// page is warm, records the page's report as one run line ("run <kind> <size> <side> <wall us> <cpu us>
// <load>", per call) and starts the next. Main thread.
class StepRunner {
public:
    struct Hooks {
        std::function<void(const Step&)> start;         // begins a page's step (it calls run() in the page)
        std::function<void(const Step&)> go;            // calls benchGo() in the step's page
        std::function<Sample(const Step&)> run_native;  // a step that runs in this process
        std::function<void(int)> exit;                  // ends the main loop with an exit code
    };

    StepRunner(std::vector<Step> steps, Hooks hooks) : m_steps(std::move(steps)), m_hooks(std::move(hooks)) {}

    // Every page is ready: the first step begins on the next turn of the main loop.
    void begin() {
        m_load_at_start = load_average();
        schedule_next();
    }

    // Any report of a page: {ready} begins the steps, anything else is the current step's.
    void on_page_report(const PageJson& report) {
        if (report.contains("ready"))
            begin();
        else
            on_report(report);
    }
    // A report of the current step's page: {warm}, a result or an error.
    void on_report(const PageJson& report) {
        const Step& step = m_steps[m_step - 1];
        if (report.contains("warm")) {
            m_cpu_at_warm = program_cpu_seconds();
            m_hooks.go(step);
            return;
        }
        const double cpu = program_cpu_seconds() - m_cpu_at_warm;
        if (report.contains("error")) {
            std::fprintf(stderr, "%s, %s: %s\n", step.side.c_str(), step.kind.c_str(),
                         report["error"].get<std::string>().c_str());
            m_hooks.exit(1);
            return;
        }
        record(step,
               {report["ms"].get<double>() * 1000.0 / step.calls, cpu * 1e6 / step.calls, load_average()});
        schedule_next();
    }

    // The medians of every case and side this process ran.
    void print() const {
        std::printf("load average (1 min): %.2f at the start, %.2f at the end\n", m_load_at_start,
                    load_average());
        std::printf("medians per call: wall time (in the page), CPU time of the whole program, load\n");
        std::printf("%-15s %9s %-21s %11s %11s %9s %6s %5s\n", "case", "size", "side", "wall us", "cpu us",
                    "MB/s", "load", "runs");
        for (const auto& [key, samples] : m_results) {
            const Sample m = median_sample(samples);
            const auto& [kind, size, side] = key;
            const double mbs = size > 0 ? static_cast<double>(size) / m.wall : 0;
            std::printf("%-15s %9zu %-21s %11.1f %11.1f %9.0f %6.2f %5zu\n", kind.c_str(), size, side.c_str(),
                        m.wall, m.cpu, mbs, m.load, samples.size());
        }
    }

private:
    void schedule_next() {
        g_idle_add(
            [](gpointer data) {
                static_cast<StepRunner*>(data)->next();
                return G_SOURCE_REMOVE;
            },
            this);
    }

    void record(const Step& step, const Sample& sample) {
        std::printf("run %s %zu %s %.1f %.1f %.2f\n", step.kind.c_str(), step.size, step.side.c_str(),
                    sample.wall, sample.cpu, sample.load);
        std::fflush(stdout);
        m_results[{step.kind, step.size, step.side}].push_back(sample);
    }

    void next() {
        m_watchdog.arm([this] { m_hooks.exit(3); });
        while (m_step < m_steps.size() && m_steps[m_step].side == "memcpy") {
            const Step& step = m_steps[m_step++];
            record(step, m_hooks.run_native(step));
        }
        if (m_step == m_steps.size()) {
            m_hooks.exit(0);
            return;
        }
        m_hooks.start(m_steps[m_step++]);
    }

    std::vector<Step> m_steps;
    Hooks m_hooks;
    std::size_t m_step = 0;
    RunWatchdog m_watchdog;
    double m_cpu_at_warm = 0;
    double m_load_at_start = 0;
    std::map<std::tuple<std::string, std::size_t, std::string>, std::vector<Sample>> m_results;
};

// The script that starts a step in a page: run(kind, size, warmup, calls).
inline std::string run_script(const Step& step) {
    return "run(\"" + step.kind + "\", " + std::to_string(step.size) + ", " + std::to_string(step.warmup) +
           ", " + std::to_string(step.calls) + ")";
}

// The hooks of a page that scripts evaluated in it take through its steps, on GTK's own main loop:
// `evaluate` runs a script in the page; the exit code goes to `code` and ends gtk_main().
inline StepRunner::Hooks evaluated_page_hooks(std::function<void(const std::string&)> evaluate, int& code) {
    return {
        [evaluate](const Step& step) { evaluate(run_script(step)); },
        [evaluate](const Step&) { evaluate("benchGo()"); },
        nullptr,
        [&code](int exit_code) {
            code = exit_code;
            gtk_main_quit();
        },
    };
}

// A top-level window holding `view`, shown at 640 x 480.
inline void show_in_window(WebKitWebView* view) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
}

// A bare WebKitGTK window with nothing of the program: a script-message handler "bare" that answers
// the small call's text, on the message's reply (`reply`) or by evaluating a script in the page, and a
// handler "report" whose reports go to `on_report`. The view is made by the caller (in the context it
// measures) and must outlive the window.
class BareWindow {
public:
    BareWindow(WebKitWebView* view, bool reply, std::function<void(const PageJson&)> on_report)
        : m_view(view), m_on_report(std::move(on_report)) {
        WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(m_view);
        if (reply) {
            webkit_user_content_manager_register_script_message_handler_with_reply(manager, "bare", nullptr);
            g_signal_connect(manager, "script-message-with-reply-received::bare",
                             G_CALLBACK(on_reply_message), this);
        } else {
            webkit_user_content_manager_register_script_message_handler(manager, "bare");
            g_signal_connect(manager, "script-message-received::bare", G_CALLBACK(on_eval_message), this);
        }
        webkit_user_content_manager_register_script_message_handler(manager, "report");
        g_signal_connect(manager, "script-message-received::report", G_CALLBACK(on_report_message), this);
        show_in_window(m_view);
        webkit_web_view_load_html(m_view, page(reply).c_str(), nullptr);
    }
    BareWindow(const BareWindow&) = delete;
    BareWindow& operator=(const BareWindow&) = delete;

    WebKitWebView* view() const { return m_view; }

    void evaluate(const std::string& script) const {
        webkit_web_view_evaluate_javascript(m_view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
    }

private:
    static std::string page(bool reply) {
        std::string page = std::string("<!doctype html><script>") + kPageLoop;
        if (reply) {
            page += R"JS(
  const handler = window.webkit.messageHandlers.bare;
  const call = async () => JSON.parse(await handler.postMessage(JSON.stringify({text: "hello"})));
)JS";
        } else {
            page += R"JS(
  const handler = window.webkit.messageHandlers.bare;
  let pending = null;
  window.bareAnswer = (text) => { const resolve = pending; pending = null; resolve(JSON.parse(text)); };
  const call = () => new Promise((resolve) => {
    pending = resolve;
    handler.postMessage(JSON.stringify({text: "hello"}));
  });
)JS";
        }
        page += R"JS(
  const report = (result) => window.webkit.messageHandlers.report.postMessage(JSON.stringify(result));
  report({ready: true});
</script>)JS";
        return page;
    }

    // The answer of one message: the "text" member of the JSON object it carries, as JSON.
    static std::string answer(JSCValue* value) {
        gchar* text = jsc_value_to_string(value);
        const PageJson parsed = PageJson::parse(text, nullptr, false);
        g_free(text);
        return parsed.is_object() && parsed.contains("text") ? parsed["text"].dump() : "null";
    }

    static gboolean on_reply_message(WebKitUserContentManager*, JSCValue* value,
                                     WebKitScriptMessageReply* reply, gpointer) {
        const std::string text = answer(value);
        JSCValue* result = jsc_value_new_string(jsc_value_get_context(value), text.c_str());
        webkit_script_message_reply_return_value(reply, result);
        g_object_unref(result);
        return TRUE;
    }

    static void on_eval_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        // The answer text holds no quote or backslash but those of "hello": only those need escaping
        // inside the string literal.
        std::string script = "bareAnswer(\"";
        for (char c : answer(webkit_javascript_result_get_js_value(result))) {
            if (c == '"' || c == '\\') script += '\\';
            script += c;
        }
        script += "\")";
        static_cast<BareWindow*>(data)->evaluate(script);
    }

    static void on_report_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
        const PageJson report = PageJson::parse(text);
        g_free(text);
        static_cast<BareWindow*>(data)->m_on_report(report);
    }

    WebKitWebView* m_view;
    std::function<void(const PageJson&)> m_on_report;
};

}  // namespace korvane::gtkbench
