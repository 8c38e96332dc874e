// The page boundary benchmark's yardstick (scripts/bench-ipc): a bare WebKitGTK window in a process of
// its own, which links nothing of the program and leaves the allocator as it is, timing the small call
// as gtk_ipc_bench times the program's: a script message of the page answered by a handler of this
// process, either on the message's reply ("reply") or by evaluating a script in the page ("evaluate").
// Wall time is measured in the page after untimed warm-up calls; CPU time is that of the whole process
// with the web and network processes it started; the one-minute load average is read at each run.
//
//   gtk_ipc_bare reply|evaluate [ROUNDS]
//       (default: 1 round of 200 warm-up and 1,000 timed calls). Every round is printed as a line
//       "run small 0 bare-reply|bare-evaluate <wall us> <cpu us> <load>", per call.
// Needs a display and a session bus (xvfb-run -a dbus-run-session --); pin it (taskset -c 0,1) for
// figures.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "gtk_bench_support.h"

int main(int argc, char** argv) {
    using namespace korvane::gtkbench;
    const std::string answer = argc > 1 ? argv[1] : "";
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 1;
    if ((answer != "reply" && answer != "evaluate") || rounds < 1) {
        std::fprintf(stderr, "usage: gtk_ipc_bare reply|evaluate [ROUNDS]\n");
        return 2;
    }
    gtk_init(&argc, &argv);

    std::vector<Step> steps;
    for (int round = 0; round < rounds; ++round)
        steps.push_back({"bare-" + answer, "small", 0, 200, 1000});
    int code = 0;
    std::optional<BareWindow> window;
    StepRunner runner(std::move(steps), {
                                            [&](const Step& step) { window->evaluate(run_script(step)); },
                                            [&](const Step&) { window->evaluate("benchGo()"); },
                                            nullptr,
                                            [&](int exit_code) {
                                                code = exit_code;
                                                gtk_main_quit();
                                            },
                                        });
    // WebKit's default context, as a bare program has it.
    window.emplace(WEBKIT_WEB_VIEW(webkit_web_view_new()), answer == "reply", [&](const PageJson& report) {
        if (report.contains("ready"))
            runner.begin();
        else
            runner.on_report(report);
    });
    gtk_main();
    if (code == 0) runner.print();
    return code;
}
