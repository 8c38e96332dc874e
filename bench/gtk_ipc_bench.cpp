// Page-to-native round trips in real webviews, each side measured in the same run, round after round,
// with the order of the sides turning from round to round so that a change in the machine's load
// touches every side alike. Wall time is measured in the page (performance.now() around the awaited
// calls, after untimed warm-up calls); CPU time is that of the whole program (this process and every
// process it started: web, network) over the same calls, sampled when the page says it is warm and
// when it reports. The one-minute load average is recorded at the end of each run.
//
// Small: one small command (a text argument answered as text), on five sides:
//   command layer   the program's window: page API, web-process module, user messages, GTK backend,
//                   framework engine, dispatcher and argument readers
//   bare (reply)    a bare WebKitGTK window whose script-message handler answers on the reply
//   bare (evaluate) the same, answering by evaluating a script in the page
//   api, bare ctx   the program's page scripts (its web-process module and user messages) in a bare
//                   web context, answered at once by a handler on the view: no engine, no commands
//   bare, prog ctx  a bare script-message handler (as "bare (reply)") in a web context made as the
//                   program makes its own (create_web_context)
// Bytes, at 256 KiB, 4 MiB and 32 MiB, on the command layer:
//   memcpy          a memcpy of that size into a fresh buffer in this process (the floor of a copy);
//                   "memcpy-warm" into a buffer used before, for scale
// glibc's mmap threshold is fixed at 128 KiB here: left to itself it follows the process's allocation
// history, and decides whether a 32 MiB buffer (the memcpy's or a command's) is warm heap memory or
// fresh pages that fault one by one (8,192 faults, most of the cost in a virtual machine). Fixed, every
// buffer of these sizes is fresh pages in every build alike, as "a fresh buffer" says.
//   to native       a Uint8Array argument read by the command's byte reader (answers its length)
//   to page         a byte answer (a Later<Bytes> command, as the migration's reads) into the page's
//                   own Uint8Array (options.into)
//   json to native  the same bytes as a JSON array of numbers (the route before bytes went beside)
//   json to page    the byte answer as number[] (no option)
// The JSON routes run at 256 KiB and 4 MiB only: at 32 MiB one call takes most of a minute.
// Amplification ("amplify", not part of "all"), at 1 MiB, on the command layer:
//   emit            an event emitted with a 1 MiB Uint8Array in its payload (refused: the payload is
//                   past the event bound once its bytes are numbers)
//   forged-emit     the same with 64 objects {"__BYTES__": 0} of the page's own beside it (a call of
//                   about 1 KB of text), which must stay the objects they are
// The peak resident size of this process (the UI process) is printed at the end beside its size when
// the page was ready.
//
//   gtk_ipc_bench [ROUNDS [small|bytes|typed|all|amplify [FIRST_ROUND]]]
//       (defaults: 10 rounds, all; "typed": the bytes cases without the JSON routes). FIRST_ROUND
//       turns the order as that round would (for runs of one round each, interleaved with another
//       build). Every run is also printed as a line "run <case> <size> <side> <wall> <cpu> <load>".
// Needs a display and a session bus: scripts/bench gtk_ipc_bench [ARGS] runs it under xvfb-run and
// dbus-run-session; pin it (taskset -c 0,1) for figures. A plain timed program rather than a Google
// Benchmark: the GTK main loop, not a benchmark loop, has to run while the pages work.
#include <dirent.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "commands/command.h"
#include "commands/command_table.h"
#include "commands/framework_commands.h"
#include "commands/later_answer.h"
#include "framework/app.h"
#include "framework/gtk/gtk_backend.h"
#include "framework/gtk/ipc_bridge.h"
#include "framework/gtk/navigation_gate.h"
#include "framework/gtk/web_context.h"
#include "gtk_bench_support.h"

namespace korvane {
namespace {

using gtkbench::load_average;
using gtkbench::median_sample;
using gtkbench::program_cpu_seconds;
using gtkbench::Sample;

// Three of the program's sync command names, bound here to the benchmark's own bodies: the table only
// takes names of the program, and the path of a call does not depend on the body.
constexpr const char* kSmallCommand = "desktop_record_input_focus";
constexpr const char* kBytesCommand = "desktop_migration_append";
constexpr const char* kReadCommand = "desktop_migration_read_chunk";

constexpr std::size_t kSizes[] = {std::size_t{256} << 10, std::size_t{4} << 20, std::size_t{32} << 20};
constexpr std::size_t kJsonSizeLimit = std::size_t{4} << 20;
constexpr std::size_t kAmplifySize = std::size_t{1} << 20;

double resident_megabytes() {
    long pages = 0;
    long resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

double peak_resident_megabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) * 1024 / 1e6;
}

// The native side's bytes, which the byte answers copy from (as a read copies from a file's pages).
std::vector<std::uint8_t> g_source;

// The loop every page runs. `call(kind, size)` makes one call and returns its answer; the page
// reports through `report(object)`. After the warm-up it reports {warm: true} and waits for the
// native side to sample the CPU time and call benchGo().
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

// The command layer's page, and the page of the program's scripts in a bare context (api): both call
// through window.__KORVANE__.
std::string api_page(bool layer) {
    std::string page = std::string("<!doctype html><script>") + kPageLoop + R"JS(
  const k = window.__KORVANE__;
  const call = (kind, size) => {
    switch (kind) {
      case "small": return k.invoke("SMALL", {text: "hello"});
      case "to-native": return k.invoke("BYTES", {bytes: typedOf(size)});
      case "json-to-native": return k.invoke("BYTES", {bytes: plainOf(size)});
      case "to-page": return k.invoke("READ", {size}, {into: intoOf(size)});
      case "json-to-page": return k.invoke("READ", {size});
      case "emit": return refusedEmit({data: typedOf(size)}, size);
      case "forged-emit": return refusedEmit({data: typedOf(size), forged: forgedMarkers}, size);
    }
  };
  const forgedMarkers = Array.from({length: 64}, () => ({__BYTES__: 0}));
  // An event payload past the bound is refused; that refusal is the expected answer.
  const refusedEmit = (payload, size) => k.event.emit("bench:amplify", payload).then(
      () => Promise.reject("the payload was taken"),
      (error) => String(error).includes("too large") ? size : Promise.reject(error));
  const report = (result) => k.invoke("bench_report", result);
)JS";
    page += layer ? R"JS(
  // Ready only once the listeners are in place: an event that comes before is lost.
  Promise.all([k.event.listen("bench:run", (e) => run(e.payload.kind, e.payload.size, e.payload.warmup,
                                                        e.payload.count)),
               k.event.listen("bench:go", () => window.benchGo())])
      .then(() => report({ready: true}));
</script>)JS"
                  : R"JS(
  report({ready: true});
</script>)JS";
    for (auto [mark, name] : {std::pair{"SMALL", kSmallCommand}, std::pair{"BYTES", kBytesCommand},
                              std::pair{"READ", kReadCommand}}) {
        const std::string quoted = std::string("\"") + mark + "\"";
        for (auto at = page.find(quoted); at != std::string::npos; at = page.find(quoted))
            page.replace(at, quoted.size(), std::string("\"") + name + "\"");
    }
    return page;
}

// `reply`: whether the bare page gets the answer text from the promise of the message's reply, or
// else from a script that the native side evaluates in the page.
std::string bare_page(bool reply) {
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

// The answer of one bare message: the "text" member of the JSON object it carries, as JSON.
std::string bare_answer(JSCValue* value) {
    gchar* text = jsc_value_to_string(value);
    const Json parsed = Json::parse(text, nullptr, false);
    g_free(text);
    return parsed.is_object() && parsed.contains("text") ? parsed["text"].dump() : "null";
}

enum class Side { Layer, BareReply, BareEval, ApiBareContext, BareProgramContext, Memcpy };
constexpr Side kSmallSides[] = {Side::Layer, Side::BareReply, Side::BareEval, Side::ApiBareContext,
                                Side::BareProgramContext};

const char* side_name(Side side) {
    switch (side) {
        case Side::Layer:
            return "command layer";
        case Side::BareReply:
            return "bare (reply)";
        case Side::BareEval:
            return "bare (evaluate)";
        case Side::ApiBareContext:
            return "api, bare ctx";
        case Side::BareProgramContext:
            return "bare, prog ctx";
        case Side::Memcpy:
            return "memcpy";
    }
    return "";
}

// The side's name without spaces, for the run lines.
const char* side_key(Side side) {
    switch (side) {
        case Side::Layer:
            return "layer";
        case Side::BareReply:
            return "bare-reply";
        case Side::BareEval:
            return "bare-evaluate";
        case Side::ApiBareContext:
            return "api-bare-context";
        case Side::BareProgramContext:
            return "bare-program-context";
        case Side::Memcpy:
            return "memcpy";
    }
    return "";
}

class Bench;

// A window outside the program's engine, and what its signal handlers need.
struct OtherWindow {
    Bench* bench = nullptr;
    Side side = Side::BareReply;
    WebKitWebView* view = nullptr;
};

class Bench {
public:
    Bench(int rounds, int first_round, bool small, bool bytes, bool json, bool amplify) {
        for (int round = first_round; round < first_round + rounds; ++round) {
            std::vector<Step> steps;
            if (amplify) {
                steps.push_back({Side::Layer, "emit", kAmplifySize, 1, 3});
                steps.push_back({Side::Layer, "forged-emit", kAmplifySize, 1, 3});
            }
            if (small) {
                for (Side side : kSmallSides)
                    steps.push_back({side, "small", 0, 200, 1000});
            }
            if (bytes) {
                for (std::size_t size : kSizes) {
                    const int calls = size <= kSizes[0] ? 100 : size <= kSizes[1] ? 20 : 5;
                    steps.push_back({Side::Memcpy, "memcpy", size, 2, calls * 2});
                    steps.push_back({Side::Memcpy, "memcpy-warm", size, 2, calls * 2});
                    steps.push_back({Side::Layer, "to-native", size, 2, calls});
                    steps.push_back({Side::Layer, "to-page", size, 2, calls});
                    if (json && size <= kJsonSizeLimit) {
                        const int json_calls = size <= kSizes[0] ? 5 : 2;
                        steps.push_back({Side::Layer, "json-to-native", size, 1, json_calls});
                        steps.push_back({Side::Layer, "json-to-page", size, 1, json_calls});
                    }
                }
            }
            // The order turns from round to round.
            std::rotate(steps.begin(), steps.begin() + static_cast<long>(round % steps.size()), steps.end());
            m_steps.insert(m_steps.end(), steps.begin(), steps.end());
        }
        m_needs_others = small;
    }

    void start(fw::App app) {
        m_app = app;
        m_load_at_start = load_average();
        m_resident_at_start = resident_megabytes();
        if (!m_needs_others) return;
        m_others.push_back(std::make_unique<OtherWindow>());
        open_bare_window(*m_others.back(), Side::BareReply, nullptr);
        m_others.push_back(std::make_unique<OtherWindow>());
        open_bare_window(*m_others.back(), Side::BareEval, nullptr);
        m_others.push_back(std::make_unique<OtherWindow>());
        open_api_window(*m_others.back());
        m_others.push_back(std::make_unique<OtherWindow>());
        auto context = gtk::create_web_context({m_folder + "/program-context", m_folder + "/program-cache"});
        if (!context.has_value()) {
            std::fprintf(stderr, "%s\n", context.error().c_str());
            std::exit(1);
        }
        m_program_context = *context;
        open_bare_window(*m_others.back(), Side::BareProgramContext, m_program_context);
    }

    void set_folder(std::string folder) { m_folder = std::move(folder); }

    // A page is ready, warm, or reported a run. Main thread.
    void on_report(Side side, const Json& report) {
        if (report.contains("ready")) {
            if (++m_ready == 1 + (m_needs_others ? static_cast<int>(m_others.size()) : 0))
                m_app->post([this] { next(); });
            return;
        }
        if (report.contains("warm")) {
            m_cpu_at_warm = program_cpu_seconds();
            go(side);
            return;
        }
        const double cpu = program_cpu_seconds() - m_cpu_at_warm;
        const std::string kind = report["kind"].get<std::string>();
        if (report.contains("error")) {
            std::fprintf(stderr, "%s, %s: %s\n", side_name(side), kind.c_str(),
                         report["error"].get<std::string>().c_str());
            m_app->exit(1);
            return;
        }
        const Step& step = m_steps[m_step - 1];
        record(kind, step.size, side,
               {report["ms"].get<double>() * 1000.0 / step.calls, cpu * 1e6 / step.calls, load_average()});
        m_app->post([this] { next(); });
    }

    void print() const {
        std::printf("load average (1 min): %.2f at the start, %.2f at the end\n", m_load_at_start,
                    load_average());
        std::printf("resident size of this process: %.0f MB at the start, %.0f MB at its peak\n",
                    m_resident_at_start, peak_resident_megabytes());
        std::printf("medians per call: wall time (in the page), CPU time of the whole program, load\n");
        std::printf("%-15s %9s %-16s %11s %11s %9s %6s %5s\n", "case", "size", "side", "wall us", "cpu us",
                    "MB/s", "load", "runs");
        std::map<std::tuple<std::string, std::size_t, Side>, Sample> medians;
        for (const auto& [key, samples] : m_results) {
            const Sample m = median_sample(samples);
            medians[key] = m;
            const auto& [kind, size, side] = key;
            const double mbs = size > 0 ? static_cast<double>(size) / m.wall : 0;
            std::printf("%-15s %9zu %-16s %11.1f %11.1f %9.0f %6.2f %5zu\n", kind.c_str(), size,
                        side_name(side), m.wall, m.cpu, mbs, m.load, samples.size());
        }
        auto find = [&](const std::string& kind, std::size_t size, Side side) -> const Sample* {
            auto found = medians.find({kind, size, side});
            return found == medians.end() ? nullptr : &found->second;
        };
        if (const Sample* layer = find("small", 0, Side::Layer)) {
            const Sample* reply = find("small", 0, Side::BareReply);
            const Sample* eval = find("small", 0, Side::BareEval);
            const Sample* api = find("small", 0, Side::ApiBareContext);
            const Sample* context = find("small", 0, Side::BareProgramContext);
            if (reply && eval && api && context) {
                const Sample& bare = reply->wall <= eval->wall ? *reply : *eval;
                std::printf("small: command layer / faster bare window: %.2fx wall, %.2fx cpu\n",
                            layer->wall / bare.wall, layer->cpu / bare.cpu);
                std::printf(
                    "small: program's scripts in a bare context / bare (reply): %.2fx wall, %.2fx cpu\n",
                    api->wall / reply->wall, api->cpu / reply->cpu);
                std::printf(
                    "small: bare handler in the program's context / bare (reply): %.2fx wall, %.2fx cpu\n",
                    context->wall / reply->wall, context->cpu / reply->cpu);
                std::printf(
                    "small: command layer / program's scripts in a bare context: %.2fx wall, %.2fx cpu\n",
                    layer->wall / api->wall, layer->cpu / api->cpu);
            }
        }
        for (std::size_t size : kSizes) {
            const Sample* copy = find("memcpy", size, Side::Memcpy);
            for (const char* way : {"to-native", "to-page"}) {
                const Sample* typed = find(way, size, Side::Layer);
                if (!copy || !typed) continue;
                std::printf("%-9s %9zu: %5.1f%% of memcpy's throughput", way, size,
                            100.0 * copy->wall / typed->wall);
                if (const Sample* json = find(std::string("json-") + way, size, Side::Layer)) {
                    std::printf(", %.0fx the JSON route (wall), %.0fx (cpu)", json->wall / typed->wall,
                                json->cpu / typed->cpu);
                }
                std::printf("\n");
            }
        }
    }

private:
    struct Step {
        Side side;
        std::string kind;
        std::size_t size;
        int warmup;
        int calls;
    };

    void go(Side side) {
        if (side == Side::Layer) {
            (void)m_app->emit_to("main", "bench:go", Json());
            return;
        }
        for (const auto& other : m_others) {
            if (other->side == side)
                webkit_web_view_evaluate_javascript(other->view, "benchGo()", -1, nullptr, nullptr, nullptr,
                                                    nullptr, nullptr);
        }
    }

    void run_memcpy(const Step& step) {
        const double cpu_start = program_cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        std::size_t check = 0;
        std::unique_ptr<std::uint8_t[]> warm;
        if (step.kind == "memcpy-warm") {
            warm.reset(new std::uint8_t[step.size]);
            std::memset(warm.get(), 0, step.size);
        }
        for (int i = 0; i < step.calls; ++i) {
            std::unique_ptr<std::uint8_t[]> fresh(warm ? nullptr : new std::uint8_t[step.size]);
            std::uint8_t* target = warm ? warm.get() : fresh.get();
            std::memcpy(target, g_source.data(), step.size);
            check += target[step.size / 2];
        }
        const double wall =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        const double cpu = program_cpu_seconds() - cpu_start;
        if (check == 0) std::fprintf(stderr, "\n");
        record(step.kind, step.size, Side::Memcpy,
               {wall / step.calls, cpu * 1e6 / step.calls, load_average()});
    }

    void record(const std::string& kind, std::size_t size, Side side, const Sample& sample) {
        std::printf("run %s %zu %s %.1f %.1f %.2f\n", kind.c_str(), size, side_key(side), sample.wall,
                    sample.cpu, sample.load);
        std::fflush(stdout);
        m_results[{kind, size, side}].push_back(sample);
    }

    void next() {
        m_watchdog.arm(*m_app);
        while (m_step < m_steps.size() && m_steps[m_step].side == Side::Memcpy)
            run_memcpy(m_steps[m_step++]);
        if (m_step == m_steps.size()) {
            m_app->exit(0);
            return;
        }
        const Step& step = m_steps[m_step++];
        if (step.side == Side::Layer) {
            auto sent = m_app->emit_to("main", "bench:run",
                                       Json{{"kind", step.kind},
                                            {"size", step.size},
                                            {"warmup", step.warmup},
                                            {"count", step.calls}});
            if (!sent.has_value()) {
                std::fprintf(stderr, "cannot start a run: %s\n", sent.error().c_str());
                m_app->exit(1);
            }
            return;
        }
        const std::string script = "run(\"" + step.kind + "\", " + std::to_string(step.size) + ", " +
                                   std::to_string(step.warmup) + ", " + std::to_string(step.calls) + ")";
        for (const auto& other : m_others) {
            if (other->side == step.side)
                webkit_web_view_evaluate_javascript(other->view, script.c_str(), -1, nullptr, nullptr,
                                                    nullptr, nullptr, nullptr);
        }
    }

    static gboolean on_reply_message(WebKitUserContentManager*, JSCValue* value,
                                     WebKitScriptMessageReply* reply, gpointer) {
        const std::string answer = bare_answer(value);
        JSCValue* text = jsc_value_new_string(jsc_value_get_context(value), answer.c_str());
        webkit_script_message_reply_return_value(reply, text);
        g_object_unref(text);
        return TRUE;
    }

    static void on_eval_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        // The answer text holds no quote or backslash but those of "hello": only those need escaping
        // inside the string literal.
        std::string script = "bareAnswer(\"";
        for (char c : bare_answer(value)) {
            if (c == '"' || c == '\\') script += '\\';
            script += c;
        }
        script += "\")";
        webkit_web_view_evaluate_javascript(static_cast<OtherWindow*>(data)->view, script.c_str(), -1,
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    static void on_report_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        auto* window = static_cast<OtherWindow*>(data);
        gchar* text = jsc_value_to_string(value);
        const Json report = Json::parse(text);
        g_free(text);
        window->bench->on_report(window->side, report);
    }

    static void show(OtherWindow& other) {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(other.view));
        gtk_widget_show_all(window);
    }

    // `context`: null for WebKit's default one.
    void open_bare_window(OtherWindow& bare, Side side, WebKitWebContext* context) {
        WebKitWebView* view =
            context != nullptr ? gtk::create_web_view(context) : WEBKIT_WEB_VIEW(webkit_web_view_new());
        bare = {this, side, view};
        WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(bare.view);
        if (side != Side::BareEval) {
            webkit_user_content_manager_register_script_message_handler_with_reply(manager, "bare", nullptr);
            g_signal_connect(manager, "script-message-with-reply-received::bare",
                             G_CALLBACK(on_reply_message), &bare);
        } else {
            webkit_user_content_manager_register_script_message_handler(manager, "bare");
            g_signal_connect(manager, "script-message-received::bare", G_CALLBACK(on_eval_message), &bare);
        }
        webkit_user_content_manager_register_script_message_handler(manager, "report");
        g_signal_connect(manager, "script-message-received::report", G_CALLBACK(on_report_message), &bare);
        show(bare);
        webkit_web_view_load_html(bare.view, bare_page(side != Side::BareEval).c_str(), nullptr);
    }

    // The program's page scripts (its web-process module, which the gate installs) in a web context
    // of WebKit's defaults, answered by a handler on the view without the engine.
    void open_api_window(OtherWindow& api) {
        m_api_context = webkit_web_context_new();
        auto gate = gtk::NavigationGate::start(m_api_context, "com.korvane.gtkipcbench.api");
        if (!gate.has_value()) {
            std::fprintf(stderr, "%s\n", gate.error().c_str());
            std::exit(1);
        }
        m_api_gate = std::move(*gate);
        api = {this, Side::ApiBareContext, WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(m_api_context))};
        gtk::install_ipc(api.view,
                         [this](WebKitWebView*, Result<gtk::IpcRequest> request, gtk::IpcReply reply) {
                             if (!request.has_value()) {
                                 reply.reject("\"unreadable\"");
                                 return;
                             }
                             if (request->command == "bench_report") {
                                 reply.resolve("null");
                                 on_report(Side::ApiBareContext, Json::parse(request->json_text.text));
                                 return;
                             }
                             reply.resolve("\"hello\"");
                         });
        show(api);
        webkit_web_view_load_html(api.view, api_page(false).c_str(), "korvane-bench://localhost/");
    }

    std::vector<Step> m_steps;
    std::size_t m_step = 0;
    bool m_needs_others = false;
    int m_ready = 0;
    gtkbench::RunWatchdog m_watchdog;
    double m_cpu_at_warm = 0;
    double m_load_at_start = 0;
    double m_resident_at_start = 0;
    std::string m_folder;
    std::optional<fw::App> m_app;
    std::vector<std::unique_ptr<OtherWindow>> m_others;
    WebKitWebContext* m_api_context = nullptr;
    WebKitWebContext* m_program_context = nullptr;
    std::unique_ptr<gtk::NavigationGate> m_api_gate;
    // Per call, in microseconds.
    std::map<std::tuple<std::string, std::size_t, Side>, std::vector<Sample>> m_results;
};

// The command layer as the program has it: its dispatcher with three commands. Reports of the page go
// around it.
fw::InvokeHandler invoke_handler(Bench& bench) {
    using namespace commands::param;
    commands::CommandTable table;
    table.add(kSmallCommand, commands::Runs::Sync,
              commands::handler<Text<"text">>([](std::string text) { return text; }));
    table.add(
        kBytesCommand, commands::Runs::Sync,
        commands::handler<ByteArray<"bytes">>([](fw::Bytes bytes) -> std::uint64_t { return bytes.size(); }));
    // Answered as the migration's reads are: through a LaterAnswer (here at once, on this thread).
    table.add(kReadCommand, commands::Runs::Sync,
              commands::handler<U64<"size">, Later<fw::Bytes>>(
                  [](std::uint64_t size, commands::LaterAnswer<fw::Bytes> later) {
                      const std::size_t n = std::min<std::size_t>(size, g_source.size());
                      later.send(Result<fw::Bytes>(fw::Bytes(g_source.begin(), g_source.begin() + n)));
                      return commands::AnsweredLater<fw::Bytes>{};
                  }));
    commands::Dispatcher dispatcher(std::move(table));
    return [dispatcher, &bench](fw::Invoke& invoke) {
        if (invoke.command != "bench_report") return dispatcher.dispatch(invoke);
        invoke.responder.resolve("null");
        bench.on_report(Side::Layer, invoke.payload.json());
        return true;
    };
}

}  // namespace
}  // namespace korvane

int main(int argc, char** argv) {
    using namespace korvane;
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
    const std::string only = argc > 2 ? argv[2] : "all";
    const int first_round = argc > 3 ? std::atoi(argv[3]) : 0;
    if (rounds < 1 || first_round < 0 ||
        (only != "small" && only != "bytes" && only != "typed" && only != "all" && only != "amplify")) {
        std::fprintf(stderr, "usage: gtk_ipc_bench [ROUNDS [small|bytes|typed|all|amplify [FIRST_ROUND]]]\n");
        return 2;
    }
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    g_source.resize(kSizes[2]);
    for (std::size_t i = 0; i < g_source.size(); ++i)
        g_source[i] = static_cast<std::uint8_t>(i * 7);

    // The framework keeps its web data in the XDG folders: a fresh folder keeps the runs apart.
    char folder_template[] = "/tmp/korvane-gtk-ipc-bench-XXXXXX";
    const char* folder = mkdtemp(folder_template);
    if (folder == nullptr) return 2;
    const std::string data = folder;

    const bool amplify = only == "amplify";
    Bench bench(rounds, first_round, only == "small" || only == "all", only != "small" && !amplify,
                only != "typed", amplify);
    bench.set_folder(data);
    const std::string page = api_page(true);
    fw::Builder builder;
    // The page's event.listen is the framework's "plugin:event|listen"; the framework's commands are
    // the only plugin commands this application has.
    commands::CommandTable framework_commands;
    commands::register_framework_commands(framework_commands);
    builder.plugin_commands(commands::Dispatcher(std::move(framework_commands)).invoke_handler());
    builder.environment([data](const std::string& name) -> std::optional<std::string> {
        if (name == "XDG_DATA_HOME" || name == "XDG_CONFIG_HOME" || name == "XDG_CACHE_HOME" ||
            name == "HOME")
            return data;
        return std::nullopt;
    });
    builder.register_scheme("korvane", [page](const fw::SchemeRequest&) {
        return fw::SchemeResponse{
            200, {{"Content-Type", "text/html; charset=utf-8"}}, fw::Bytes(page.begin(), page.end())};
    });
    builder.invoke_handler(invoke_handler(bench));
    builder.setup([&bench](fw::App& app) -> Result<void> {
        bench.start(app);
        return {};
    });

    fw::AppConfig config;
    config.identifier = "com.korvane.gtkipcbench";
    config.product_name = "Korvane";
    config.version = "0.1.0";
    fw::WindowConfig main_window;
    main_window.label = "main";
    main_window.url = fw::WebviewUrl::app("bench.html");
    main_window.width = 640;
    main_window.height = 480;
    main_window.create = true;
    config.windows.push_back(main_window);

    auto app = builder.build(config, gtk::make_gtk_backend());
    if (!app.has_value()) {
        std::fprintf(stderr, "%s\n", app.error().c_str());
        return 1;
    }
    const int code = app->run_until_exit([](fw::App&, const fw::RunEvent&) {});
    if (code == 0) bench.print();
    std::error_code ignored;
    std::filesystem::remove_all(data, ignored);
    return code;
}
