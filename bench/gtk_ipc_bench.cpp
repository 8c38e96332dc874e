// Page-to-native round trips in real webviews, one side per process (scripts/bench-ipc runs the sides
// of two builds and the bare yardstick, bench/gtk_ipc_bare.cpp, one process after another, round after
// round, with the order turning from round to round so that a change in the machine's load touches
// every side alike). Wall time is measured in the page (performance.now() around the awaited calls,
// after untimed warm-up calls); CPU time is that of the whole program (this process and every process
// it started: web, network) over the same calls, sampled when the page says it is warm and when it
// reports. The one-minute load average is recorded at the end of each run.
//
// Small: one small command (a text argument answered as text), on three sides of the program's
// linking (the bare WebKitGTK window, the yardstick, is gtk_ipc_bare, a process of its own):
//   layer                 the program's window: page API, web-process module, user messages, GTK
//                         backend, framework engine, dispatcher and argument readers
//   api-bare-context      the program's page scripts (its web-process module and user messages) in a
//                         web context of WebKit's defaults, answered at once by a handler on the view:
//                         no engine, no commands
//   bare-program-context  a bare script-message handler answering on the message's reply (as
//                         gtk_ipc_bare reply) in a web context made as the program makes its own
//                         (create_web_context)
// Each runs as the program runs, with the allocator left as it is, and holds its one window.
// Bytes, at 256 KiB, 4 MiB and 32 MiB, on the command layer:
//   memcpy          a memcpy of that size into a fresh buffer in this process (the floor of a copy);
//                   "memcpy-warm" into a buffer used before, for scale
// glibc's mmap threshold is fixed at 128 KiB for the bytes and the amplification (not for the small
// call): left to itself it follows the process's allocation history, and decides whether a 32 MiB
// buffer (the memcpy's or a command's) is warm heap memory or fresh pages that fault one by one (8,192
// faults, most of the cost in a virtual machine). Fixed, every buffer of these sizes is fresh pages in
// every build alike, as "a fresh buffer" says.
//   to native       a Uint8Array argument that the command's byte reader hands the body as a view
//                   (answers its length)
//   to page         a byte answer (a Later<AnswerBytes> command that writes it once, as the
//                   migration's reads) into the page's own Uint8Array (options.into)
// Their yardstick is the bare memfd route (gtk_ipc_bare memfd), which scripts/bench-ipc runs beside.
//   json to native  the same bytes as a JSON array of numbers (the route before bytes went beside)
//   json to page    the byte answer as number[] (no option)
// The JSON routes run at 256 KiB and 4 MiB only ("bytes"; "typed" leaves them out): at 32 MiB one call
// takes most of a minute.
// Amplification ("amplify"), at 1 MiB, on the command layer:
//   emit            an event emitted with a 1 MiB Uint8Array in its payload (refused: the payload is
//                   past the event bound once its bytes are numbers)
//   forged-emit     the same with 64 objects {"__BYTES__": 0} of the page's own beside it (a call of
//                   about 1 KB of text), which must stay the objects they are
// The peak resident size of this process (the UI process) is printed at the end beside its size when
// the page was ready.
//
//   gtk_ipc_bench layer|api-bare-context|bare-program-context|bytes|typed|amplify
//                 [ROUNDS [FIRST_ROUND]]
//       (defaults: 1 round, the first). FIRST_ROUND turns the order of the bytes and amplification
//       cases as that round would. Every run is printed as a line "run <case> <size> <side> <wall us>
//       <cpu us> <load>", per call.
// Needs a display and a session bus: scripts/bench gtk_ipc_bench SIDE runs it under xvfb-run and
// dbus-run-session; scripts/bench-ipc pins it (taskset -c 0,1) for figures. A plain timed program
// rather than a Google Benchmark: the GTK main loop, not a benchmark loop, has to run while the pages
// work.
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
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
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
#include "gtk_program_bench.h"

namespace korvane {
namespace {

using gtkbench::load_average;
using gtkbench::program_cpu_seconds;
using gtkbench::run_script;
using gtkbench::Sample;
using gtkbench::Step;
using gtkbench::StepRunner;

// Three of the program's sync command names, bound here to the benchmark's own bodies: the table only
// takes names of the program, and the path of a call does not depend on the body.
constexpr const char* kSmallCommand = "desktop_record_input_focus";
constexpr const char* kBytesCommand = "desktop_migration_append";
constexpr const char* kReadCommand = "desktop_migration_read_chunk";

constexpr std::size_t kSizes[] = {std::size_t{256} << 10, std::size_t{4} << 20, std::size_t{32} << 20};
constexpr std::size_t kJsonSizeLimit = std::size_t{4} << 20;
constexpr std::size_t kAmplifySize = std::size_t{1} << 20;

double peak_resident_megabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) * 1024 / 1e6;
}

// The native side's bytes, which the byte answers copy from (as a read copies from a file's pages).
std::vector<std::uint8_t> g_source;

// The command layer's page, and the page of the program's scripts in a bare context (api): both call
// through window.__KORVANE__.
std::string api_page(bool layer) {
    std::string page = std::string("<!doctype html><script>") + gtkbench::kPageLoop + R"JS(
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

// The steps of a side's rounds.
std::vector<Step> steps_of(const std::string& side, int rounds, int first_round) {
    std::vector<Step> all;
    for (int round = first_round; round < first_round + rounds; ++round) {
        if (side != "bytes" && side != "typed" && side != "amplify") {
            all.push_back({side, "small", 0, 200, 1000});
            continue;
        }
        std::vector<Step> steps;
        if (side == "amplify") {
            steps.push_back({"layer", "emit", kAmplifySize, 1, 3});
            steps.push_back({"layer", "forged-emit", kAmplifySize, 1, 3});
        } else {
            for (std::size_t size : kSizes) {
                const int calls = size <= kSizes[0] ? 100 : size <= kSizes[1] ? 20 : 5;
                steps.push_back({"memcpy", "memcpy", size, 2, calls * 2});
                steps.push_back({"memcpy", "memcpy-warm", size, 2, calls * 2});
                steps.push_back({"layer", "to-native", size, 2, calls});
                steps.push_back({"layer", "to-page", size, 2, calls});
                if (side == "bytes" && size <= kJsonSizeLimit) {
                    const int json_calls = size <= kSizes[0] ? 5 : 2;
                    steps.push_back({"layer", "json-to-native", size, 1, json_calls});
                    steps.push_back({"layer", "json-to-page", size, 1, json_calls});
                }
            }
        }
        // The order turns from round to round.
        std::rotate(steps.begin(), steps.begin() + static_cast<long>(round % steps.size()), steps.end());
        all.insert(all.end(), steps.begin(), steps.end());
    }
    return all;
}

// A memcpy of the step's size into a fresh buffer (or a warm one), timed here.
Sample run_memcpy(const Step& step) {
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
    return {wall / step.calls, cpu * 1e6 / step.calls, load_average()};
}

// The command layer as the program has it: its dispatcher with three commands. The page's reports go
// around it, to `report`.
fw::InvokeHandler invoke_handler(std::function<void(const Json&)> report) {
    using namespace commands::param;
    commands::CommandTable table;
    table.add(kSmallCommand, commands::Runs::Sync,
              commands::handler<Text<"text">>([](std::string text) { return text; }));
    table.add(kBytesCommand, commands::Runs::Sync,
              commands::handler<ByteArray<"bytes">>(
                  [](std::span<const std::uint8_t> bytes) -> std::uint64_t { return bytes.size(); }));
    // Answered as the migration's reads are: through a LaterAnswer (here at once, on this thread), the
    // bytes written once into the answer's memory.
    table.add(kReadCommand, commands::Runs::Sync,
              commands::handler<U64<"size">, Later<fw::AnswerBytes>>(
                  [](std::uint64_t size, commands::LaterAnswer<fw::AnswerBytes> later) {
                      const std::size_t n = std::min<std::size_t>(size, g_source.size());
                      fw::AnswerBytes answer;
                      answer.append(std::span(g_source).first(n));
                      later.send(Result<fw::AnswerBytes>(std::move(answer)));
                      return commands::AnsweredLater<fw::AnswerBytes>{};
                  }));
    commands::Dispatcher dispatcher(std::move(table));
    return [dispatcher, report = std::move(report)](fw::Invoke& invoke) {
        if (invoke.command != "bench_report") return dispatcher.dispatch(invoke);
        invoke.responder.resolve("null");
        report(invoke.payload.json());
        return true;
    };
}

// The command layer's sides (the small call, the bytes, the amplification): the program's engine with
// its one window "main", whose page runs the steps it is sent as events. `data` holds the framework's
// folders; `resident` prints this process's resident size when the page was ready beside its peak.
int run_layer(std::vector<Step> steps, const std::string& data, bool resident) {
    std::optional<fw::App> app;
    int code = 1;
    double resident_when_ready = 0;
    const auto exit = [&](int exit_code) { app->exit(exit_code); };
    StepRunner runner(std::move(steps),
                      {
                          [&](const Step& step) {
                              auto sent = app->emit_to("main", "bench:run",
                                                       Json{{"kind", step.kind},
                                                            {"size", step.size},
                                                            {"warmup", step.warmup},
                                                            {"count", step.calls}});
                              if (!sent.has_value()) {
                                  std::fprintf(stderr, "cannot start a run: %s\n", sent.error().c_str());
                                  exit(1);
                              }
                          },
                          [&](const Step&) { (void)app->emit_to("main", "bench:go", Json()); },
                          run_memcpy,
                          exit,
                      });
    const std::string page = api_page(true);
    fw::Builder builder = gtkbench::program_builder(data, app);
    builder.register_scheme("korvane", [page](const fw::SchemeRequest&) {
        return fw::SchemeResponse{
            200, {{"Content-Type", "text/html; charset=utf-8"}}, fw::Bytes(page.begin(), page.end())};
    });
    builder.invoke_handler(invoke_handler([&runner, &resident_when_ready](const Json& report) {
        if (report.contains("ready")) {
            resident_when_ready = gtkbench::resident_megabytes();
            runner.begin();
        } else {
            runner.on_report(report);
        }
    }));

    fw::AppConfig config = gtkbench::program_config("com.korvane.gtkipcbench");
    fw::WindowConfig main_window;
    main_window.label = "main";
    main_window.url = fw::WebviewUrl::app("bench.html");
    main_window.width = 640;
    main_window.height = 480;
    main_window.create = true;
    config.windows.push_back(main_window);

    auto built = builder.build(config, gtk::make_gtk_backend());
    if (!built.has_value()) {
        std::fprintf(stderr, "%s\n", built.error().c_str());
        return 1;
    }
    code = built->run_until_exit([](fw::App&, const fw::RunEvent&) {});
    if (code != 0) return code;
    runner.print();
    if (resident)
        std::printf("resident size of this process: %.0f MB when the page was ready, %.0f MB at its peak\n",
                    resident_when_ready, peak_resident_megabytes());
    return code;
}

// The sides without the engine, on GTK's own main loop: the program's page scripts in a bare context
// answered by a handler on the view, or a bare handler in a context made as the program's.
int run_without_engine(const std::string& side, std::vector<Step> steps, const std::string& data) {
    gtk_init(nullptr, nullptr);
    int code = 0;
    WebKitWebView* view = nullptr;
    const auto evaluate = [&view](const std::string& script) {
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
    };
    StepRunner runner(std::move(steps), gtkbench::evaluated_page_hooks(evaluate, code));
    const auto on_report = [&runner](const Json& report) { runner.on_page_report(report); };
    if (side == "api-bare-context") {
        // The program's web-process module, which the gate installs, in a context of WebKit's defaults.
        WebKitWebContext* context = webkit_web_context_new();
        auto gate = gtk::NavigationGate::start(context, "com.korvane.gtkipcbench.api");
        if (!gate.has_value()) {
            std::fprintf(stderr, "%s\n", gate.error().c_str());
            return 1;
        }
        view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
        gtk::install_ipc(view,
                         [&on_report](Result<fw::IpcRequest> request, std::unique_ptr<fw::IpcReply> reply) {
                             if (!request.has_value()) {
                                 reply->reject("\"unreadable\"");
                                 return;
                             }
                             if (request->command == "bench_report") {
                                 reply->resolve("null");
                                 on_report(Json::parse(request->payload.json_text()));
                                 return;
                             }
                             reply->resolve("\"hello\"");
                         });
        gtkbench::show_in_window(view);
        webkit_web_view_load_html(view, api_page(false).c_str(), "korvane-bench://localhost/");
        gtk_main();
    } else {
        auto context = gtk::create_web_context({data + "/program-context", data + "/program-cache"});
        if (!context.has_value()) {
            std::fprintf(stderr, "%s\n", context.error().c_str());
            return 1;
        }
        gtkbench::BareWindow window(gtk::create_web_view(*context), true, on_report);
        view = window.view();
        gtk_main();
    }
    if (code == 0) runner.print();
    return code;
}

}  // namespace
}  // namespace korvane

int main(int argc, char** argv) {
    using namespace korvane;
    const std::string side = argc > 1 ? argv[1] : "";
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 1;
    const int first_round = argc > 3 ? std::atoi(argv[3]) : 0;
    const bool bytes = side == "bytes" || side == "typed";
    const bool amplify = side == "amplify";
    if (rounds < 1 || first_round < 0 ||
        (!bytes && !amplify && side != "layer" && side != "api-bare-context" &&
         side != "bare-program-context")) {
        std::fprintf(stderr,
                     "usage: gtk_ipc_bench layer|api-bare-context|bare-program-context|bytes|typed|amplify "
                     "[ROUNDS [FIRST_ROUND]]\n");
        return 2;
    }
    if (bytes || amplify) mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    if (bytes) {
        g_source.resize(kSizes[2]);
        for (std::size_t i = 0; i < g_source.size(); ++i)
            g_source[i] = static_cast<std::uint8_t>(i * 7);
    }

    // The framework and the contexts keep their web data in folders of their own: a fresh folder
    // keeps the runs apart.
    char folder_template[] = "/tmp/korvane-gtk-ipc-bench-XXXXXX";
    const char* folder = mkdtemp(folder_template);
    if (folder == nullptr) return 2;
    const std::string data = folder;
    std::vector<Step> steps = steps_of(side, rounds, first_round);
    const int code = bytes || amplify || side == "layer" ? run_layer(std::move(steps), data, amplify)
                                                         : run_without_engine(side, std::move(steps), data);
    std::error_code ignored;
    std::filesystem::remove_all(data, ignored);
    return code;
}
