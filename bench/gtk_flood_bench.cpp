// Floods from a page through the normal page API, and what they cost the UI process: its resident
// size while the flood lasts, and how long another window's one-line call waits meanwhile.
//
// The program's engine with two windows, each with its own web process: "main" sends the flood,
// "other" makes one small call after another (each awaited, so one is always in flight) from before
// the flood starts until it has ended, and reports their round trips as its page measures them. A
// thread of this process reads its resident size every 2 ms.
//   quiet           no flood: "other" makes its calls while "main" waits (the baseline of the calls)
//   emit            "main" emits 1,000 events of 1 MB (a string payload) without waiting for any, and
//                   then waits for all; nobody listens
//   emit-listened   the same, with a listener for them in "other"
//   emit-awaited    "main" emits 300 events of 1 MB one after another, each awaited before the next
//                   (never refused for what it has in flight); nobody listens
//   emit-awaited-listened  the same, with a listener for them in "other"
//   bytes           "main" calls a command that does not exist 30 times, one after another, each with a
//                   32 MiB Uint8Array as its arguments
//   bytes-70        "main" calls a command that does not exist 3 times, one after another, each with a
//                   70 MiB Uint8Array of zeros as its argument `a` (a size whose bound against the
//                   message's only the bytes' digits decide)
//   buffers         "main" calls a command that does not exist 3 times, one after another, each with
//                   200,000 empty Uint8Arrays as its argument `a`
//   buffers-text    the baseline of `buffers`: the same calls' text without the buffers, 200,000 of
//                   the page's own objects of the markers' members, with a token of 43 characters
//                   (the page API's is 7 to 43), which name nothing
//   members         "main" calls a command that does not exist once, with 2 million small members
//   members-known   the same members with a command that exists (it reads one argument)
// Each case runs in a process of its own (scripts/bench gtk_flood_bench CASE, several times and
// interleaved for figures); a run prints one line:
//   run <case> <resident MB at the start> <peak MB> <MB at the end> <flood ms> <calls of the flood
//       refused> <calls of "other"> <their median ms> <their 99th percentile ms> <their longest ms>
//       <cpu s> <load>
// where the CPU time is that of the whole program (this process and every process it started) over
// the run, and the load the one-minute load average at its end.
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/command.h"
#include "commands/command_table.h"
#include "commands/framework_commands.h"
#include "framework/app.h"
#include "framework/gtk/gtk_backend.h"
#include "gtk_bench_support.h"
#include "gtk_program_bench.h"

namespace korvane {
namespace {

// The largest resident size seen between start() and stop(), read every 2 ms on a thread of its own
// (the main thread is what a flood holds).
class PeakSampler {
public:
    void start() {
        m_peak = gtkbench::resident_megabytes();
        m_thread = std::thread([this] {
            while (!m_stop.load()) {
                const double now = gtkbench::resident_megabytes();
                if (now > m_peak.load()) m_peak = now;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    double stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        return m_peak;
    }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<double> m_peak{0};
    std::thread m_thread;
};

constexpr const char* kFloodPage = R"JS(<!doctype html><script>
  const k = window.__KORVANE__;
  const flood = {
    quiet: async () => { await new Promise((resolve) => setTimeout(resolve, 3000)); return 0; },
    emit: async () => {
      const payload = {text: "x".repeat(1000000)};
      const sent = [];
      for (let i = 0; i < 1000; i++) sent.push(k.event.emit("flood:one", payload).catch((e) => String(e)));
      const outcomes = await Promise.all(sent);
      return outcomes.filter((o) => o !== null).length;
    },
    "emit-awaited": async () => {
      const payload = {text: "x".repeat(1000000)};
      let refused = 0;
      for (let i = 0; i < 300; i++) await k.event.emit("flood:one", payload).catch(() => refused++);
      return refused;
    },
    bytes: async () => {
      const data = new Uint8Array(32 << 20).fill(200);
      let refused = 0;
      for (let i = 0; i < 30; i++) await k.invoke("no_such_command", data).catch(() => refused++);
      return refused;
    },
    "bytes-70": async () => {
      const a = new Uint8Array(70 << 20);
      let refused = 0;
      for (let i = 0; i < 3; i++) await k.invoke("no_such_command", {a}).catch(() => refused++);
      return refused;
    },
    buffers: async () => {
      let refused = 0;
      for (let i = 0; i < 3; i++) {
        const a = Array.from({length: 200000}, () => new Uint8Array(0));
        await k.invoke("no_such_command", {a}).catch(() => refused++);
      }
      return refused;
    },
    "buffers-text": async () => {
      let refused = 0;
      for (let i = 0; i < 3; i++) {
        const token = "1234567890-1234567890-1234567890-1234567890";
        const a = Array.from({length: 200000}, (_, n) => ({__BYTES__: n, token}));
        await k.invoke("no_such_command", {a}).catch(() => refused++);
      }
      return refused;
    },
    members: async (command) => {
      const args = {};
      for (let i = 0; i < 2000000; i++) args["m" + i] = i & 1;
      try { await k.invoke(command, args); } catch (e) { return 1; }
      return 0;
    },
  };
  k.event.listen("flood:go", async (e) => {
    const start = performance.now();
    try {
      const kind = e.payload.kind;
      const refused = await (kind.endsWith("-listened") ? flood[kind.slice(0, -9)]() : kind.startsWith("members")
          ? flood.members(kind === "members" ? "no_such_command" : "desktop_record_input_focus")
          : flood[kind]());
      k.invoke("flood_report", {window: "main", ms: performance.now() - start, refused});
    } catch (error) {
      k.invoke("flood_report", {window: "main", error: String(error)});
    }
  }).then(() => k.invoke("flood_report", {window: "main", ready: true}));
</script>)JS";

constexpr const char* kOtherPage = R"JS(<!doctype html><script>
  const k = window.__KORVANE__;
  let running = false;
  let heard = 0;
  const times = [];
  // Every call of the flood's time counts, the one in flight when it ends too: the loop reports once
  // its last call is answered.
  const started = k.event.listen("flood:start", async () => {
    running = true;
    while (running) {
      const start = performance.now();
      try {
        await k.invoke("desktop_record_input_focus", {text: "hello"});
      } catch (e) {
        k.invoke("flood_report", {window: "other", error: String(e)});
        return;
      }
      times.push(performance.now() - start);
    }
    k.invoke("flood_report", {window: "other", times, heard});
  });
  const stopped = k.event.listen("flood:stop", () => { running = false; });
  const listening = location.hash === "#listen" ? k.event.listen("flood:one", () => { heard++; })
                                                : Promise.resolve();
  Promise.all([started, stopped, listening]).then(() => k.invoke("flood_report", {window: "other", ready: true}));
</script>)JS";

double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
    return values[at];
}

int run(const std::string& kind, const std::string& data) {
    std::optional<fw::App> app;
    PeakSampler sampler;
    double at_start = 0;
    double cpu_at_start = 0;
    double flood_ms = 0;
    int refused = 0;
    int ready = 0;
    int code = 0;
    bool other_stopped = false;

    fw::Builder builder = gtkbench::program_builder(data, app);
    builder.register_scheme("korvane", [](const fw::SchemeRequest& request) {
        const std::string page = request.url.pathname() == "/flood.html" ? kFloodPage : kOtherPage;
        return fw::SchemeResponse{
            200, {{"Content-Type", "text/html; charset=utf-8"}}, fw::Bytes(page.begin(), page.end())};
    });
    // The one-line call: one of the program's sync commands with a small text answer.
    using namespace commands::param;
    commands::CommandTable table;
    table.add("desktop_record_input_focus", commands::Runs::Sync,
              commands::handler<Text<"text">>([](std::string text) { return text; }));
    commands::Dispatcher dispatcher(std::move(table));
    const auto finish = [&](int exit_code) {
        code = exit_code;
        app->exit(exit_code);
    };
    builder.invoke_handler([&](fw::Invoke& invoke) {
        if (invoke.command != "flood_report") return dispatcher.dispatch(invoke);
        const Json report = invoke.payload.json();
        invoke.responder.resolve("null");
        const std::string window = report.value("window", "");
        if (report.contains("ready")) {
            if (++ready < 2) return true;
            at_start = gtkbench::resident_megabytes();
            cpu_at_start = gtkbench::program_cpu_seconds();
            sampler.start();
            (void)app->emit_to("other", "flood:start", Json());
            (void)app->emit_to("main", "flood:go", Json{{"kind", kind}});
        } else if (report.contains("error")) {
            std::fprintf(stderr, "%s: %s\n", window.c_str(), report["error"].get<std::string>().c_str());
            finish(1);
        } else if (window == "main") {
            flood_ms = report["ms"].get<double>();
            refused = report["refused"].get<int>();
            (void)app->emit_to("other", "flood:stop", Json());
        } else if (window == "other" && !other_stopped) {
            other_stopped = true;
            const double peak = sampler.stop();
            const double cpu = gtkbench::program_cpu_seconds() - cpu_at_start;
            const std::vector<double> times = report["times"].get<std::vector<double>>();
            std::printf("run %s %.0f %.0f %.0f %.0f %d %zu %.1f %.1f %.1f %.2f %.2f\n", kind.c_str(),
                        at_start, peak, gtkbench::resident_megabytes(), flood_ms, refused, times.size(),
                        percentile(times, 0.5), percentile(times, 0.99), percentile(times, 1.0), cpu,
                        gtkbench::load_average());
            std::fflush(stdout);
            finish(0);
        }
        return true;
    });

    fw::AppConfig config = gtkbench::program_config("com.korvane.gtkfloodbench");
    for (const auto& [label, page] :
         {std::pair{"main", std::string("flood.html")},
          std::pair{"other", std::string("other.html") + (kind.ends_with("-listened") ? "#listen" : "")}}) {
        fw::WindowConfig window;
        window.label = label;
        window.url = fw::WebviewUrl::app(page);
        window.width = 480;
        window.height = 360;
        window.create = true;
        config.windows.push_back(window);
    }
    auto built = builder.build(config, gtk::make_gtk_backend());
    if (!built.has_value()) {
        std::fprintf(stderr, "%s\n", built.error().c_str());
        return 1;
    }
    gtkbench::RunWatchdog watchdog;
    watchdog.arm([&finish] { finish(3); });
    const int exit_code = built->run_until_exit([](fw::App&, const fw::RunEvent&) {});
    sampler.stop();
    return code != 0 ? code : exit_code;
}

}  // namespace
}  // namespace korvane

int main(int argc, char** argv) {
    const std::string kind = argc > 1 ? argv[1] : "";
    static const char* const kKinds[] = {
        "quiet",    "emit",    "emit-listened", "emit-awaited", "emit-awaited-listened", "bytes",
        "bytes-70", "buffers", "buffers-text",  "members",      "members-known"};
    if (std::find(std::begin(kKinds), std::end(kKinds), kind) == std::end(kKinds)) {
        std::fprintf(
            stderr,
            "usage: gtk_flood_bench quiet|emit|emit-listened|emit-awaited|emit-awaited-listened|bytes|"
            "bytes-70|buffers|buffers-text|members|members-known\n");
        return 2;
    }
    char folder_template[] = "/tmp/korvane-gtk-flood-bench-XXXXXX";
    const char* folder = mkdtemp(folder_template);
    if (folder == nullptr) return 2;
    const std::string data = folder;
    const int code = korvane::run(kind, data);
    std::error_code ignored;
    std::filesystem::remove_all(data, ignored);
    return code;
}
