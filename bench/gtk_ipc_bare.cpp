// The page boundary benchmark's yardstick (scripts/bench-ipc): a bare WebKitGTK window in a process of
// its own, which links nothing of the program and leaves the allocator as it is, timing the small call
// as gtk_ipc_bench times the program's: a script message of the page answered by a handler of this
// process, either on the message's reply ("reply") or by evaluating a script in the page ("evaluate").
// Wall time is measured in the page after untimed warm-up calls; CPU time is that of the whole process
// with the web and network processes it started; the one-minute load average is read at each run.
// "memfd" is the bare route for bytes, the yardstick of gtk_ipc_bench's: a web-process module of its
// own (bare_extension/) writes a page's Uint8Array into a memfd, seals it and sends it to the view,
// which checks the seals, maps it and answers its size ("to-native"); for "to-page" the view writes
// that many bytes into a new memfd, seals it and answers with it, and the module maps it and copies it
// into the page's own Uint8Array. At 256 KiB, 4 MiB and 32 MiB, as gtk_ipc_bench's bytes.
//
//   gtk_ipc_bare reply|evaluate|memfd [ROUNDS [FIRST_ROUND]]
//       (default: 1 round of 200 warm-up and 1,000 timed calls). Every round is printed as a line
//       "run small 0 bare-reply|bare-evaluate <wall us> <cpu us> <load>", per call ("run <case> <size>
//       bare-memfd ..." for the bytes). FIRST_ROUND turns the order of the bytes cases as that round
//       would.
// Needs a display and a session bus (xvfb-run -a dbus-run-session --); pin it (taskset -c 0,1) for
// figures.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <gtk/gtk.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bare_extension/bare_memfd.h"
#include "gtk_bench_support.h"

namespace {

using namespace korvane::gtkbench;

constexpr std::size_t kSizes[] = {std::size_t{256} << 10, std::size_t{4} << 20, std::size_t{32} << 20};

// The bytes the view answers with, as gtk_ipc_bench's commands have them.
std::vector<std::uint8_t> g_source;

// The view's half of the memfd route.
gboolean on_bytes_message(WebKitWebView*, WebKitUserMessage* message, gpointer) {
    const char* name = webkit_user_message_get_name(message);
    guint64 size = 0;
    g_variant_get(webkit_user_message_get_parameters(message), "(t)", &size);
    if (g_strcmp0(name, "bare-bytes") == 0) {
        guint64 mapped_size = 0;
        if (GUnixFDList* fds = webkit_user_message_get_fd_list(message)) {
            gint count = 0;
            gint* taken = g_unix_fd_list_steal_fds(fds, &count);
            struct stat st {};
            const int seals = count > 0 ? fcntl(taken[0], F_GET_SEALS) : -1;
            if (seals != -1 && (static_cast<unsigned>(seals) & kBareSeals) == kBareSeals &&
                fstat(taken[0], &st) == 0 && st.st_size > 0) {
                const auto length = static_cast<std::size_t>(st.st_size);
                void* mapped = mmap(nullptr, length, PROT_READ, MAP_SHARED | MAP_POPULATE, taken[0], 0);
                if (mapped != MAP_FAILED) {
                    mapped_size = length;
                    munmap(mapped, length);
                }
            }
            for (gint i = 0; i < count; ++i)
                close(taken[i]);
            g_free(taken);
        }
        webkit_user_message_send_reply(
            message, webkit_user_message_new("bare-bytes", g_variant_new("(t)", mapped_size)));
        return TRUE;
    }
    if (g_strcmp0(name, "bare-read") == 0) {
        const std::size_t length = std::min<std::size_t>(size, g_source.size());
        const int fd = memfd_create("bare-read", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (fd < 0 || !write_all(fd, g_source.data(), length) || fcntl(fd, F_ADD_SEALS, kBareSeals) != 0) {
            if (fd >= 0) close(fd);
            webkit_user_message_send_reply(
                message, webkit_user_message_new("bare-read", g_variant_new("(t)", guint64{0})));
            return TRUE;
        }
        GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
        webkit_user_message_send_reply(message, webkit_user_message_new_with_fd_list(
                                                    "bare-read", g_variant_new("(t)", guint64{length}), fds));
        g_object_unref(fds);
        return TRUE;
    }
    return FALSE;
}

void on_report_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    char* text = jsc_value_to_string(value);
    (*static_cast<std::function<void(const PageJson&)>*>(data))(PageJson::parse(text));
    g_free(text);
}

// The bytes steps of one process, in the order gtk_ipc_bench's bytes take (turning from round to round).
std::vector<Step> memfd_steps(int rounds, int first_round) {
    std::vector<Step> all;
    for (int round = first_round; round < first_round + rounds; ++round) {
        std::vector<Step> steps;
        for (std::size_t size : kSizes) {
            const int calls = size <= kSizes[0] ? 100 : size <= kSizes[1] ? 20 : 5;
            steps.push_back({"bare-memfd", "to-native", size, 2, calls});
            steps.push_back({"bare-memfd", "to-page", size, 2, calls});
        }
        std::rotate(steps.begin(), steps.begin() + static_cast<long>(round % steps.size()), steps.end());
        all.insert(all.end(), steps.begin(), steps.end());
    }
    return all;
}

int run_memfd(const char* program, int rounds, int first_round) {
    g_source.resize(kSizes[2]);
    for (std::size_t i = 0; i < g_source.size(); ++i)
        g_source[i] = static_cast<std::uint8_t>(i * 7);
    const std::string extensions =
        (std::filesystem::absolute(program).parent_path() / "bare-extension").string();
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_set_web_extensions_directory(context, extensions.c_str());
    WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    int code = 0;
    const auto evaluate = [view](const std::string& script) {
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
    };
    StepRunner runner(memfd_steps(rounds, first_round), evaluated_page_hooks(evaluate, code));
    std::function<void(const PageJson&)> on_report = [&runner](const PageJson& report) {
        runner.on_page_report(report);
    };
    g_signal_connect(view, "user-message-received", G_CALLBACK(on_bytes_message), nullptr);
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
    webkit_user_content_manager_register_script_message_handler(manager, "report");
    g_signal_connect(manager, "script-message-received::report", G_CALLBACK(on_report_message), &on_report);
    show_in_window(view);
    const std::string page = std::string("<!doctype html><script>") + kPageLoop + R"JS(
  const call = (kind, size) => new Promise((resolve) => kind === "to-native"
      ? bareBytes("to-native", typedOf(size), null, resolve)
      : bareBytes("to-page", size, intoOf(size), resolve));
  const report = (result) => window.webkit.messageHandlers.report.postMessage(JSON.stringify(result));
  report({ready: true});
</script>)JS";
    webkit_web_view_load_html(view, page.c_str(), nullptr);
    gtk_main();
    if (code == 0) runner.print();
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace korvane::gtkbench;
    const std::string answer = argc > 1 ? argv[1] : "";
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 1;
    const int first_round = argc > 3 ? std::atoi(argv[3]) : 0;
    if ((answer != "reply" && answer != "evaluate" && answer != "memfd") || rounds < 1 || first_round < 0) {
        std::fprintf(stderr, "usage: gtk_ipc_bare reply|evaluate|memfd [ROUNDS [FIRST_ROUND]]\n");
        return 2;
    }
    gtk_init(&argc, &argv);
    if (answer == "memfd") return run_memfd(argv[0], rounds, first_round);

    std::vector<Step> steps;
    for (int round = 0; round < rounds; ++round)
        steps.push_back({"bare-" + answer, "small", 0, 200, 1000});
    int code = 0;
    std::optional<BareWindow> window;
    StepRunner runner(
        std::move(steps),
        evaluated_page_hooks([&window](const std::string& script) { window->evaluate(script); }, code));
    // WebKit's default context, as a bare program has it.
    window.emplace(WEBKIT_WEB_VIEW(webkit_web_view_new()), answer == "reply",
                   [&runner](const PageJson& report) { runner.on_page_report(report); });
    gtk_main();
    if (code == 0) runner.print();
    return code;
}
