// Page-to-native round trips in real webviews: the whole command layer (page API, isolated-world relay,
// GTK backend, framework engine, dispatcher and argument readers) next to a bare WebKitGTK window whose
// script-message handler answers at once. Two cases, each a page awaiting one answer before the next
// call: a small command (a text argument answered as text) and a command taking a 262,144-byte array as
// a JSON array of integers, answered with its length. The bare handler decodes that array with the
// program's byte-array decoder, so both sides do the work that no IPC layer can avoid.
//
// Two bare windows: one answers on the reply of the page's message, one by evaluating a script in the
// page; the command layer is compared with the faster. The time of each run is measured in the page
// (performance.now() around the awaited calls, after untimed warm-up calls). Runs alternate between the
// sides, round after round, so that a change in the machine's load touches every side alike.
//
//   gtk_ipc_bench [ROUNDS [CALLS [small|bytes|typed|back [TYPED_BYTES]]]]
//       (defaults: 3 rounds of 1,000 calls, every case). "typed": the same bytes command given a
//       Uint8Array of TYPED_BYTES (default 262,144), carried beside the JSON text; "back": a command
//       answering TYPED_BYTES bytes into the page's own Uint8Array. Both on the command layer only;
//       the JSON array case is their baseline, and a memcpy of TYPED_BYTES is printed first.
// Needs a display and a session bus: scripts/bench gtk_ipc_bench [ARGS] runs it under xvfb-run and
// dbus-run-session. A plain timed program rather than a Google Benchmark: the GTK main loop, not a
// benchmark loop, has to run while the pages work.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_bytes.h"
#include "commands/command.h"
#include "commands/command_table.h"
#include "commands/framework_commands.h"
#include "framework/app.h"
#include "framework/gtk/gtk_backend.h"

namespace korvane {
namespace {

// Two of the program's sync command names, bound here to the benchmark's own bodies: the table only
// takes names of the program, and the path of a call does not depend on the body.
constexpr const char* kSmallCommand = "desktop_record_input_focus";
constexpr const char* kBytesCommand = "desktop_migration_append";
// Answers `size` bytes (the typed cases' way back).
constexpr const char* kReadCommand = "desktop_migration_read_chunk";

// The loop both kinds of page run. `call(kind)` makes one call and returns its parsed answer; the
// page reports through `report(object)`.
constexpr const char* kPageLoop = R"JS(
  const bytes = Array.from({length: 262144}, (_, i) => (i * 7) & 255);
  const expected = {small: "hello", bytes: 262144, typed: TYPED_SIZE, back: TYPED_SIZE};
  async function run(kind, warmup, count) {
    try {
      for (let i = 0; i < warmup; i++) await call(kind);
      const start = performance.now();
      for (let i = 0; i < count; i++) {
        let answer = await call(kind);
        if (answer instanceof Uint8Array) answer = answer.length;
        if (answer !== expected[kind]) throw new Error("unexpected answer " + JSON.stringify(answer));
      }
      report({kind, ms: performance.now() - start});
    } catch (error) {
      report({kind, error: String(error)});
    }
  }
)JS";

// The typed cases' size in bytes (page to native as a Uint8Array, native to page into the page's own
// buffer); the JSON cases stay at 262,144 bytes.
std::size_t g_typed_size = 262144;

std::string with_typed_size(std::string text) {
    const std::string mark = "TYPED_SIZE";
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark))
        text.replace(at, mark.size(), std::to_string(g_typed_size));
    return text;
}

std::string layer_page() {
    const std::string small = std::string("k.invoke(\"") + kSmallCommand + "\", {text: \"hello\"})";
    const std::string bytes = std::string("k.invoke(\"") + kBytesCommand + "\", {bytes})";
    const std::string typed = std::string("k.invoke(\"") + kBytesCommand + "\", {bytes: typed})";
    const std::string back =
        std::string("k.invoke(\"") + kReadCommand + "\", {size: TYPED_SIZE}, {into: backBuffer})";
    return with_typed_size(std::string("<!doctype html><script>") + kPageLoop + R"JS(
  const k = window.__KORVANE__;
  const typed = new Uint8Array(TYPED_SIZE).map((_, i) => (i * 7) & 255);
  const backBuffer = new Uint8Array(TYPED_SIZE);
  const call = (kind) => kind === "small" ? )JS" +
                           small + " : kind === \"typed\" ? " + typed + " : kind === \"back\" ? " + back +
                           " : " + bytes + R"JS(;
  const report = (result) => k.invoke("bench_report", result);
  // Ready only once the listener is in place: the bench emits the first run as soon as every page
  // is ready, and an event that comes before the listener is registered is lost (the run never starts).
  k.event.listen("bench:run", (e) => run(e.payload.kind, e.payload.warmup, e.payload.count))
      .then(() => report({ready: true}));
</script>)JS");
}

// `reply`: whether the bare page gets the answer text of a message from the promise of the message's
// reply, or else from a script that the native side evaluates in the page.
std::string bare_page(bool reply) {
    std::string page = with_typed_size(std::string("<!doctype html><script>") + kPageLoop);
    if (reply) {
        page += R"JS(
  const handler = window.webkit.messageHandlers.bare;
  const send = (kind) => handler.postMessage(kind === "small" ? JSON.stringify({text: "hello"})
                                                              : JSON.stringify(bytes));
  const call = async (kind) => JSON.parse(await send(kind));
)JS";
    } else {
        page += R"JS(
  const handler = window.webkit.messageHandlers.bare;
  let pending = null;
  window.bareAnswer = (text) => { const resolve = pending; pending = null; resolve(JSON.parse(text)); };
  const call = (kind) => new Promise((resolve) => {
    pending = resolve;
    handler.postMessage(kind === "small" ? JSON.stringify({text: "hello"}) : JSON.stringify(bytes));
  });
)JS";
    }
    page += R"JS(
  const report = (result) => window.webkit.messageHandlers.report.postMessage(JSON.stringify(result));
  report({ready: true});
</script>)JS";
    return page;
}

// The answer text of one bare message: its first character tells the cases apart ('{' for the small
// one, '[' for the array, which is decoded).
std::string bare_answer(JSCValue* value) {
    GBytes* text = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const auto* chars = static_cast<const char*>(g_bytes_get_data(text, &size));
    std::string answer;
    if (size > 0 && chars[0] == '[') {
        auto decoded = decode_byte_array(std::string_view(chars, size));
        answer = decoded.has_value() ? std::to_string(decoded->size()) : "\"not decoded\"";
    } else {
        answer = "\"hello\"";
    }
    g_bytes_unref(text);
    return answer;
}

enum class Side { Layer, BareReply, BareEval };
constexpr Side kSides[] = {Side::Layer, Side::BareReply, Side::BareEval};

const char* side_name(Side side) {
    switch (side) {
        case Side::Layer:
            return "command layer";
        case Side::BareReply:
            return "bare (reply)";
        case Side::BareEval:
            return "bare (evaluate)";
    }
    return "";
}

double median_of(std::vector<double> runs) {
    std::sort(runs.begin(), runs.end());
    const std::size_t half = runs.size() / 2;
    return runs.size() % 2 ? runs[half] : (runs[half - 1] + runs[half]) / 2;
}

class Bench;

// What the signal handlers of one bare window need.
struct BareWindow {
    Bench* bench = nullptr;
    Side side = Side::BareReply;
    WebKitWebView* view = nullptr;
};

class Bench {
public:
    Bench(int rounds, int calls, const std::vector<std::string>& kinds) : m_calls(calls) {
        // Every round runs each case on each side; the order of the sides turns from round to round.
        for (int round = 0; round < rounds; ++round) {
            for (const std::string& kind : kinds) {
                // The typed cases have no bare counterpart: the JSON array case is their baseline.
                if (kind == "typed" || kind == "back") {
                    m_steps.push_back({Side::Layer, kind});
                    continue;
                }
                for (int i = 0; i < 3; ++i)
                    m_steps.push_back({kSides[(round + i) % 3], kind});
            }
        }
    }

    // Main thread, from the App's set-up.
    void start(fw::App app) {
        m_app = app;
        open_bare_window(m_reply, Side::BareReply);
        open_bare_window(m_eval, Side::BareEval);
    }

    // A page is ready, or reported a run. Main thread.
    void on_report(Side side, const Json& report) {
        if (report.contains("ready")) {
            if (++m_ready == 3) m_app->post([this] { next(); });
            return;
        }
        const std::string kind = report["kind"].get<std::string>();
        if (report.contains("error")) {
            std::fprintf(stderr, "%s, %s: %s\n", side_name(side), kind.c_str(),
                         report["error"].get<std::string>().c_str());
            m_app->exit(1);
            return;
        }
        m_results[{side, kind}].push_back(report["ms"].get<double>() * 1000.0 / m_calls);
        m_app->post([this] { next(); });
    }

    void print() const {
        std::printf("%d round trips per run; mean per round trip in microseconds, measured in the page\n",
                    m_calls);
        std::printf("%-6s %-16s %8s %8s %8s   runs in order\n", "case", "side", "median", "min", "max");
        for (const char* kind : {"small", "bytes", "typed", "back"}) {
            std::map<Side, double> medians;
            for (Side side : kSides) {
                auto found = m_results.find({side, kind});
                if (found == m_results.end()) continue;
                const std::vector<double>& runs = found->second;
                medians[side] = median_of(runs);
                std::printf("%-6s %-16s %8.1f %8.1f %8.1f  ", kind, side_name(side), medians[side],
                            *std::min_element(runs.begin(), runs.end()),
                            *std::max_element(runs.begin(), runs.end()));
                for (double run : runs)
                    std::printf(" %.1f", run);
                std::printf("\n");
            }
            if (medians.size() == 3) {
                const double bare = std::min(medians[Side::BareReply], medians[Side::BareEval]);
                std::printf("%-6s command layer over the faster bare window (medians): %+.1f%%\n", kind,
                            (medians[Side::Layer] / bare - 1.0) * 100.0);
            }
        }
    }

private:
    struct Step {
        Side side;
        std::string kind;
    };

    void next() {
        // A run that never reports ends the program instead of hanging it.
        if (m_watchdog != 0) g_source_remove(m_watchdog);
        m_watchdog = g_timeout_add_seconds(
            600,
            [](gpointer self) {
                std::fprintf(stderr, "a run did not finish\n");
                static_cast<Bench*>(self)->m_watchdog = 0;
                static_cast<Bench*>(self)->m_app->exit(3);
                return G_SOURCE_REMOVE;
            },
            this);
        if (m_step == m_steps.size()) {
            m_app->exit(0);
            return;
        }
        const Step& step = m_steps[m_step++];
        const int warmup = step.kind == "small" ? 200 : step.kind == "bytes" ? 20 : 5;
        if (step.side == Side::Layer) {
            auto sent = m_app->emit_to("main", "bench:run",
                                       Json{{"kind", step.kind}, {"warmup", warmup}, {"count", m_calls}});
            if (!sent.has_value()) {
                std::fprintf(stderr, "cannot start a run: %s\n", sent.error().c_str());
                m_app->exit(1);
            }
            return;
        }
        const std::string script =
            "run(\"" + step.kind + "\", " + std::to_string(warmup) + ", " + std::to_string(m_calls) + ")";
        WebKitWebView* view = step.side == Side::BareReply ? m_reply.view : m_eval.view;
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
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
        // The answer texts hold no quote or backslash but those of "hello": only those need escaping
        // inside the string literal.
        std::string script = "bareAnswer(\"";
        for (char c : bare_answer(value)) {
            if (c == '"' || c == '\\') script += '\\';
            script += c;
        }
        script += "\")";
        webkit_web_view_evaluate_javascript(static_cast<BareWindow*>(data)->view, script.c_str(), -1, nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }

    static void on_report_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        auto* window = static_cast<BareWindow*>(data);
        gchar* text = jsc_value_to_string(value);
        const Json report = Json::parse(text);
        g_free(text);
        window->bench->on_report(window->side, report);
    }

    void open_bare_window(BareWindow& bare, Side side) {
        bare = {this, side, WEBKIT_WEB_VIEW(webkit_web_view_new())};
        WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(bare.view);
        if (side == Side::BareReply) {
            webkit_user_content_manager_register_script_message_handler_with_reply(manager, "bare", nullptr);
            g_signal_connect(manager, "script-message-with-reply-received::bare",
                             G_CALLBACK(on_reply_message), &bare);
        } else {
            webkit_user_content_manager_register_script_message_handler(manager, "bare");
            g_signal_connect(manager, "script-message-received::bare", G_CALLBACK(on_eval_message), &bare);
        }
        webkit_user_content_manager_register_script_message_handler(manager, "report");
        g_signal_connect(manager, "script-message-received::report", G_CALLBACK(on_report_message), &bare);
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(bare.view));
        gtk_widget_show_all(window);
        webkit_web_view_load_html(bare.view, bare_page(side == Side::BareReply).c_str(), nullptr);
    }

    int m_calls;
    std::vector<Step> m_steps;
    std::size_t m_step = 0;
    int m_ready = 0;
    guint m_watchdog = 0;
    std::optional<fw::App> m_app;
    BareWindow m_reply;
    BareWindow m_eval;
    std::map<std::pair<Side, std::string>, std::vector<double>> m_results;
};

// The command layer as the program has it: its dispatcher with two sync commands. Reports of the
// page go around it.
fw::InvokeHandler invoke_handler(Bench& bench) {
    using namespace commands::param;
    commands::CommandTable table;
    table.add(kSmallCommand, commands::Runs::Sync,
              commands::handler<Text<"text">>([](std::string text) { return text; }));
    table.add(
        kBytesCommand, commands::Runs::Sync,
        commands::handler<ByteArray<"bytes">>([](fw::Bytes bytes) -> std::uint64_t { return bytes.size(); }));
    table.add(kReadCommand, commands::Runs::Sync,
              commands::handler<U64<"size">>([](std::uint64_t size) { return fw::Bytes(size, 7); }));
    commands::Dispatcher dispatcher(std::move(table));
    return [dispatcher, &bench](fw::Invoke& invoke) {
        if (invoke.command != "bench_report") return dispatcher.dispatch(invoke);
        bench.on_report(Side::Layer, invoke.payload.json());
        invoke.responder.resolve("null");
        return true;
    };
}

}  // namespace
}  // namespace korvane

int main(int argc, char** argv) {
    using namespace korvane;
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    const int calls = argc > 2 ? std::atoi(argv[2]) : 1000;
    std::vector<std::string> kinds = {"small", "bytes", "typed", "back"};
    if (argc > 3) kinds = {argv[3]};
    if (argc > 4) g_typed_size = std::strtoull(argv[4], nullptr, 10);
    const auto known = {"small", "bytes", "typed", "back"};
    if (rounds < 1 || calls < 1 || std::find(known.begin(), known.end(), kinds.front()) == known.end()) {
        std::fprintf(stderr,
                     "usage: gtk_ipc_bench [ROUNDS [CALLS [small|bytes|typed|back [TYPED_BYTES]]]]\n");
        return 2;
    }
    // The memcpy of the typed size into a fresh buffer, the floor of any copy across the boundary.
    {
        std::vector<std::uint8_t> source(g_typed_size, 7);
        const int copies = 20;
        double best = 1e30;
        for (int i = 0; i < copies; ++i) {
            const auto start = std::chrono::steady_clock::now();
            std::vector<std::uint8_t> fresh(source.size());
            std::memcpy(fresh.data(), source.data(), source.size());
            const double us =
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
            if (fresh[source.size() / 2] == 7) best = std::min(best, us);
        }
        std::printf("memcpy of %zu bytes into a fresh buffer: %.1f us (best of %d)\n", g_typed_size, best,
                    copies);
    }

    // The framework keeps its web data in the XDG folders: a fresh folder keeps the runs apart.
    char folder_template[] = "/tmp/korvane-gtk-ipc-bench-XXXXXX";
    const char* folder = mkdtemp(folder_template);
    if (folder == nullptr) return 2;
    const std::string data = folder;

    Bench bench(rounds, calls, kinds);
    const std::string page = layer_page();
    fw::Builder builder;
    // The page's event.listen is the framework's "plugin:event|listen".
    builder.plugin_commands(commands::framework_commands_handler());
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
