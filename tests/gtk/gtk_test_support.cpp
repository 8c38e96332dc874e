/*
 * Support for GTK tests that run a real application, or start a program as a child process, and
 * check what shows on an X display. Waiting is done by turning the default GLib main context on
 * the calling thread: spin_until does so until a condition holds, the stall-based waits repeat it
 * in one-second slices while a progress reading changes, and a child's exit arrives there as a
 * callback. Progress is mostly CPU time read from /proc, which serves the run's watchdog as well
 * as the waits. The loopback server answers on its own threads and shares its state with the test
 * under one mutex. The X helpers use GDK's default display, so GTK must be initialised before
 * them.
 */
#include "gtk/gtk_test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gdk/gdk.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "framework/gtk/gtk_backend.h"
#include "framework/gtk/web_process_module.h"
#include "gtk/build_paths.h"
// Xlib's macros (None, Bool) must come after every other header.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

extern char** environ;

namespace korvane::gtk::testing {

using namespace std::chrono_literals;

// The function-local static runs the lambda once, however often tests call this. A throw leaves
// the static uninitialised, so the next call tries again.
void init_gtk_once() {
    static const bool initialised = [] {
        // The backend choice has to come before gtk_init_check, which opens the display; the
        // helpers below make Xlib calls on GDK's windows.
        gdk_set_allowed_backends("x11");
        if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("no X display (run under xvfb-run)");
        return true;
    }();
    (void)initialised;
}

namespace {

// A run's watchdog: when its application last moved on, and when the watchdog last looked.
struct Watchdog {
    fw::App* app = nullptr;
    // How long the run may go without moving on before look_at_run ends it.
    std::chrono::seconds stall{0};
    std::chrono::steady_clock::time_point moved = std::chrono::steady_clock::now();
    // Starts equal to `moved`, so it must stay declared after it: members are initialised in
    // declaration order.
    std::chrono::steady_clock::time_point looked = moved;
    // The CPU time that this process's children (the web and network processes) had used when they last
    // counted as moving on.
    std::chrono::milliseconds children_worked{0};
    // Set once look_at_run has removed its own timeout source, so that run_with_watchdog does not
    // remove it a second time.
    bool fired = false;
};

// A view's page called, answered, navigated or loaded: the run moves on.
gboolean view_moved(GSignalInvocationHint*, guint, const GValue*, gpointer data) {
    static_cast<Watchdog*>(data)->moved = std::chrono::steady_clock::now();
    // TRUE keeps the emission hook installed for later emissions; FALSE would remove it after the
    // first.
    return TRUE;
}

// Runs once a second as a timeout on the very loop it watches. It first collects the reasons to
// move `moved` forward and only then compares it with the stall limit.
gboolean look_at_run(gpointer data) {
    auto* watchdog = static_cast<Watchdog*>(data);
    const auto now = std::chrono::steady_clock::now();
    // A look held back by seconds waited for a long turn of the loop: work, not a stall.
    if (now - watchdog->looked > 5s) watchdog->moved = now;
    watchdog->looked = now;
    // A web process that starts or runs a page's script works without a word to its view: each quarter
    // of a second of CPU it uses counts (slowed fifty times by a loaded machine, it still uses that
    // within a quarter of a minute), where an idle one takes minutes for it. A child that ended takes
    // its time out of the sum: that too moves on.
    const std::chrono::milliseconds children_worked = cpu_time_of_descendants(::getpid());
    // The baseline changes only when movement is counted, so small amounts add up over several
    // looks: from 1000 ms, a reading of 1200 ms changes nothing, and a later 1260 ms counts and
    // becomes the new baseline.
    if (children_worked - watchdog->children_worked >= 250ms || children_worked < watchdog->children_worked) {
        watchdog->children_worked = children_worked;
        watchdog->moved = now;
    }
    if (now - watchdog->moved < watchdog->stall) return G_SOURCE_CONTINUE;
    std::cerr << "the watchdog ends the run: no page has called, answered, navigated or loaded, and its "
                 "processes have not worked, for "
              << watchdog->stall.count() << " s\n";
    watchdog->fired = true;
    watchdog->app->exit(99);
    return G_SOURCE_REMOVE;
}

}  // namespace

// Runs the application to its exit while a Watchdog on this stack frame looks on. The hooks and
// the timeout hold that object's address, so they are taken down before the function returns.
int run_with_watchdog(fw::App& app, std::chrono::seconds stall) {
    Watchdog watchdog;
    watchdog.app = &app;
    watchdog.stall = stall;
    // Children left from earlier in this process may already have used CPU time; starting from
    // their sum keeps it from counting as movement at the first look.
    watchdog.children_worked = cpu_time_of_descendants(::getpid());
    // The signals are looked up on the class, which the first view would otherwise create.
    gpointer view_class = g_type_class_ref(WEBKIT_TYPE_WEB_VIEW);
    std::vector<std::pair<guint, gulong>> hooks;
    for (const char* name : {"user-message-received", "load-changed", "load-failed", "decide-policy"}) {
        // An emission hook sees the signal on every instance of the class, so views created during
        // the run are covered without connecting to each one.
        const guint signal = g_signal_lookup(name, WEBKIT_TYPE_WEB_VIEW);
        hooks.emplace_back(signal, g_signal_add_emission_hook(signal, 0, view_moved, &watchdog, nullptr));
    }
    const guint look = g_timeout_add(1000, look_at_run, &watchdog);
    const int code = app.run_until_exit([](fw::App&, const fw::RunEvent&) {});
    // When the watchdog fired, its source is already gone and the id no longer refers to it.
    if (!watchdog.fired) g_source_remove(look);
    for (const auto& [signal, hook] : hooks)
        g_signal_remove_emission_hook(signal, hook);
    g_type_class_unref(view_class);
    return code;
}

// Waits for `done` in slices of one second and reads `progress` after each slice that ends without
// it. Any change of the reading, up or down, restarts the stall clock. The clock is looked at only
// between slices, so even a stall shorter than a second lasts one full slice.
bool spin_while_progressing(const std::function<bool()>& done, const std::function<std::uint64_t()>& progress,
                            std::chrono::milliseconds stall) {
    std::uint64_t seen = progress();
    auto moved = std::chrono::steady_clock::now();
    while (!spin_until(done, 1s)) {
        const std::uint64_t reading = progress();
        const auto now = std::chrono::steady_clock::now();
        if (reading != seen) {
            seen = reading;
            moved = now;
        } else if (now - moved >= stall) {
            // One last check, since the condition may have come true after the slice's own final
            // look.
            return done();
        }
    }
    return true;
}

// Whole steps of 250 ms serve as the reading, so only crossing a step counts: 510 ms and 740 ms
// both read 2, and 760 ms reads 3. A nearly idle child therefore does not keep the wait alive.
bool spin_while_children_work(const std::function<bool()>& done, std::chrono::milliseconds stall) {
    return spin_while_progressing(
        done, [] { return static_cast<std::uint64_t>(cpu_time_of_descendants(::getpid()) / 250ms); }, stall);
}

// Turns the main loop on the calling thread, so callbacks run inside this call. The condition is
// tested before the deadline: one that already holds gives true even with a timeout of zero.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // A short timeout source wakes the iteration so that the deadline is checked even when idle.
        bool fired = false;
        guint tick = g_timeout_add(
            20,
            [](gpointer flag) {
                *static_cast<bool*>(flag) = true;
                // Returning G_SOURCE_REMOVE destroys the source, and the flag records that its id
                // is spent.
                return G_SOURCE_REMOVE;
            },
            &fired);
        // Blocks until some source is dispatched, which the tick brings about after some 20 ms if
        // nothing else does.
        g_main_context_iteration(nullptr, TRUE);
        // Another source woke the loop first. The tick must go before `fired` leaves scope,
        // because it holds that variable's address.
        if (!fired) g_source_remove(tick);
    }
    return true;
}

// Starts `exe` with this process's environment, less the entries that begin with a prefix in
// `dropped` or that `environment` sets anew. A failed start is recorded as a test failure instead
// of an exception, and no child watch is installed.
ProgramRun::ProgramRun(const std::string& exe, const std::filesystem::path& home,
                       const std::vector<std::string>& args, const std::vector<std::string>& dropped,
                       const std::optional<std::filesystem::path>& stderr_file,
                       const std::vector<std::string>& environment) {
    std::vector<std::string> replaced = dropped;
    // The prefix keeps its equals sign, so "PATH=/bin" replaces PATH but leaves a variable such as
    // PATH_EXTRA alone.
    for (const std::string& entry : environment)
        replaced.push_back(entry.substr(0, entry.find('=') + 1));
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string line = *entry;
        if (std::any_of(replaced.begin(), replaced.end(),
                        [&](const std::string& prefix) { return line.rfind(prefix, 0) == 0; })) {
            continue;
        }
        env.push_back(line);
    }
    env.insert(env.end(), environment.begin(), environment.end());
    env.push_back("HOME=" + home.string());
    // WebKit's process-lifetime allocations are not the program's leaks.
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    // These pointers lead into the strings of `argv` and `env`, so neither vector may change
    // between here and the spawn.
    std::vector<char*> argv_ptrs, env_ptrs;
    for (std::string& a : argv)
        argv_ptrs.push_back(a.data());
    for (std::string& e : env)
        env_ptrs.push_back(e.data());
    // Both arrays must end in a null pointer, as exec expects.
    argv_ptrs.push_back(nullptr);
    env_ptrs.push_back(nullptr);
    GError* error = nullptr;
    // With -1 the child keeps this process's standard error. The file is emptied on opening, so it
    // holds the output of this run alone.
    const int stderr_fd =
        stderr_file ? ::open(stderr_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
    // G_SPAWN_DO_NOT_REAP_CHILD leaves the exit status for the child watch below to collect.
    const bool spawned =
        g_spawn_async_with_fds(nullptr, argv_ptrs.data(), env_ptrs.data(), G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                               nullptr, &m_pid, -1, -1, stderr_fd, &error) != FALSE;
    // The child has its own copy by now, so the parent's descriptor is closed whether or not the
    // start succeeded.
    if (stderr_fd >= 0) ::close(stderr_fd);
    if (!spawned) {
        ADD_FAILURE() << "cannot start the program: " << error->message;
        g_error_free(error);
        return;
    }
    // The callback is dispatched by the main loop, so m_status appears only while somebody turns
    // it, as spin_until does. The watch holds `this`, which ties the object to its address while
    // the program runs.
    m_watch = g_child_watch_add(
        m_pid,
        [](GPid pid, gint status, gpointer data) {
            auto* self = static_cast<ProgramRun*>(data);
            self->m_status = status;
            // The source goes away after this callback, so the destructor must not remove it
            // again.
            self->m_watch = 0;
            g_spawn_close_pid(pid);
        },
        this);
}

// A watch still installed after end() means that no exit was seen in time; it is removed so that
// it cannot write into a destroyed object.
ProgramRun::~ProgramRun() {
    end();
    if (m_watch != 0) g_source_remove(m_watch);
}

// Asks with SIGTERM and allows 20 seconds, then forces the end with SIGKILL. Both waits turn the
// main loop, so other callbacks may run meanwhile.
void ProgramRun::end() {
    if (!running()) return;
    kill(m_pid, SIGTERM);
    if (!spin_until([&] { return m_status.has_value(); }, 20s)) kill(m_pid, SIGKILL);
    // Collects the status after a SIGKILL; if SIGTERM was enough, the condition already holds and
    // this returns at once.
    spin_until([&] { return m_status.has_value(); }, 10s);
}

namespace {

// Set by passes_alone in the child's environment and read there by running_alone.
constexpr const char* kAloneVariable = "KORVANE_TEST_ALONE";

}  // namespace

bool running_alone() {
    // Being set is what counts; the value is not looked at.
    return g_getenv(kAloneVariable) != nullptr;
}

// Runs this same test binary again, filtered to the current test, and reports whether that run
// passed. It must be called from inside a running test, since GoogleTest has no current test
// otherwise. The child reaches the same code, so a test asks running_alone first to avoid starting
// itself again and again.
bool passes_alone(std::chrono::seconds stall) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const char* home = g_getenv("HOME");
    // The inherited HOME is dropped because the constructor adds an entry of its own, which leaves
    // the child with just one.
    ProgramRun alone(std::filesystem::read_symlink("/proc/self/exe").string(), home != nullptr ? home : "/",
                     {std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()},
                     {"HOME="}, std::nullopt, {std::string(kAloneVariable) + "=1"});
    const std::optional<int> status = alone.wait_status_while_busy(stall);
    // Only a normal exit with code 0 passes. A death by signal fails, and so does a stalled run,
    // which has no status and is ended when `alone` is destroyed.
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// Folds both kinds of ending into one number, as shells do: an exit with code 3 gives 3, and a
// death by SIGKILL, signal 9, gives 137. None means that the program was still running at the
// timeout.
std::optional<int> ProgramRun::wait_exit(std::chrono::milliseconds timeout) {
    const std::optional<int> status = wait_status(timeout);
    if (!status) return std::nullopt;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

// Gives the raw wait status, to be taken apart with the WIFEXITED family of macros, or none on
// timeout.
std::optional<int> ProgramRun::wait_status(std::chrono::milliseconds timeout) {
    spin_until([&] { return m_status.has_value(); }, timeout);
    return m_status;
}

// Sets no limit on the whole run: it gives up only once the program's process tree has gone
// `stall` without reaching another step of CPU time.
std::optional<int> ProgramRun::wait_status_while_busy(std::chrono::milliseconds stall) {
    spin_while_progressing([&] { return m_status.has_value(); }, [&] { return cpu_progress(); }, stall);
    return m_status;
}

// Counts whole steps of 250 ms, so 1100 ms reads 4. Once the status is in, the child has been
// reaped and its pid may be given to another process, so it is no longer looked up.
std::uint64_t ProgramRun::cpu_progress() const {
    return m_status || m_pid == 0 ? 0 : static_cast<std::uint64_t>(cpu_time_of_tree(m_pid) / 250ms);
}

// Relies on the exit status of xdotool, which is a failure when no window matches.
bool ProgramRun::has_visible_window() const {
    std::string pid = std::to_string(m_pid);
    const char* argv[] = {"xdotool", "search", "--onlyvisible", "--pid", pid.c_str(), nullptr};
    // Starts as a failing status, so an xdotool that cannot be started also counts as no window.
    gint status = 1;
    g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                 nullptr, &status, nullptr);
    return g_spawn_check_wait_status(status, nullptr);
}

namespace {

// What `argv` (a program on the search path) writes on its output, or none when it fails.
std::optional<std::string> output_of(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    gchar* out = nullptr;
    gint status = 1;
    if (!g_spawn_sync(nullptr, args.data(), nullptr,
                      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                      nullptr, &out, nullptr, &status, nullptr))
        return std::nullopt;
    std::string text = out != nullptr ? out : "";
    g_free(out);
    if (!g_spawn_check_wait_status(status, nullptr)) return std::nullopt;
    return text;
}

}  // namespace

// Makes one xdotool call to list the windows and another for each window's geometry. An empty
// result stands for no windows as well as for a failed search.
std::vector<ScreenWindow> ProgramRun::visible_windows() const {
    std::vector<ScreenWindow> windows;
    const std::optional<std::string> ids =
        output_of({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(m_pid)});
    if (!ids) return windows;
    std::istringstream lines(*ids);
    for (std::string id; std::getline(lines, id);) {
        // "X=..", "Y=..", "WIDTH=..", "HEIGHT=.." lines (and the window's id and screen).
        const std::optional<std::string> geometry =
            output_of({"xdotool", "getwindowgeometry", "--shell", id});
        // A window may close between the two calls; it is then left out.
        if (!geometry) continue;
        ScreenWindow window;
        window.id = std::stoul(id);
        std::istringstream fields(*geometry);
        for (std::string field; std::getline(fields, field);) {
            // Splits a line such as "WIDTH=800" into the name "WIDTH" and the number 800.
            const std::size_t equals = field.find('=');
            if (equals == std::string::npos) continue;
            const std::string name = field.substr(0, equals);
            const int value = std::atoi(field.c_str() + equals + 1);
            if (name == "X") window.x = value;
            if (name == "Y") window.y = value;
            if (name == "WIDTH") window.width = value;
            if (name == "HEIGHT") window.height = value;
        }
        windows.push_back(window);
    }
    return windows;
}

// Gives the file's whole content, or an empty string if it cannot be opened, so callers treat a
// process that has gone like one with nothing to report.
std::string proc_file(const std::filesystem::path& path) {
    // Not a stream: a process that ends while its file is read fails the read with ESRCH, which the
    // standard library's file buffer throws.
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char block[4096];
    for (;;) {
        // Reads until the end instead of asking for the size first, because files under /proc
        // commonly report a size of zero.
        const ssize_t got = ::read(fd, block, sizeof block);
        if (got < 0 && errno == EINTR) continue;
        // Zero is the end of the file; an error other than an interruption also stops here and
        // keeps what was read so far.
        if (got <= 0) break;
        text.append(block, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

namespace {

// Every process of the machine with its parent, and which of them run `executable` (none when empty).
struct ProcessTable {
    // Pairs of a process and its parent, in that order.
    std::vector<std::pair<pid_t, pid_t>> parents;
    std::vector<pid_t> running;
};
// Processes come and go during the walk. For one that has gone, the link reads as an empty path
// and the stat file as empty text, so it is passed over without an exception.
ProcessTable read_process_table(const std::filesystem::path& executable) {
    ProcessTable table;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Only directories with all-digit names are processes; /proc holds many other entries.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        std::error_code error;
        if (!executable.empty() && std::filesystem::read_symlink(entry.path() / "exe", error) == executable)
            table.running.push_back(pid);
        // "pid (command) state ppid ...": the command may hold any character.
        const std::string stat = proc_file(entry.path() / "stat");
        // The last parenthesis ends the command even if the command contains one. In "12 (a) b) S
        // 1 ...", the parent's pid starts four characters after it, past a space, the state letter
        // and another space.
        const size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 4 < stat.size())
            table.parents.emplace_back(pid, std::atoi(stat.c_str() + close + 4));
    }
    return table;
}

// The processes under `pid`: its children, theirs and so on. Read from the children that each thread
// started, as the kernel lists them, where it does; else from the whole process table.
std::vector<pid_t> descendants_of(pid_t pid) {
    std::vector<pid_t> found;
    const std::string own = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    // The kernel offers this file only in some configurations. It is also missing when `pid` has
    // gone, and the table then yields no children.
    if (!std::filesystem::exists(own)) {
        const ProcessTable table = read_process_table({});
        std::vector<pid_t> tree{pid};
        // The list grows while it is walked, so each child found is later searched for children of
        // its own. An index is used because push_back may move the elements.
        for (std::size_t next = 0; next < tree.size(); ++next) {
            for (const auto& [child, parent] : table.parents) {
                if (parent == tree[next]) tree.push_back(child);
            }
        }
        // The first element is `pid` itself, which is not its own descendant.
        return {tree.begin() + 1, tree.end()};
    }
    std::vector<pid_t> parents{pid};
    while (!parents.empty()) {
        const pid_t parent = parents.back();
        parents.pop_back();
        std::error_code error;
        // The kernel lists children under the thread that started them, so every thread of the
        // process is read. The error code turns a process that has just ended into an empty
        // listing.
        for (const auto& task :
             std::filesystem::directory_iterator("/proc/" + std::to_string(parent) + "/task", error)) {
            std::istringstream children(proc_file(task.path() / "children"));
            for (pid_t child = 0; children >> child;) {
                found.push_back(child);
                parents.push_back(child);
            }
        }
    }
    return found;
}

// The CPU time that `pid` used, its own and that of its children it has waited for, in clock ticks; 0
// once it has gone.
std::uint64_t ticks_of(pid_t pid) {
    // "pid (command) state ppid ... utime stime cutime cstime ...": the command may hold any character,
    // so the fields are counted from its closing parenthesis (the state is field 3, utime field 14).
    const std::string stat = proc_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    std::uint64_t used = 0;
    // The first word after the parenthesis is field 3. Fields 14 to 17 are added up: 120, 30, 40
    // and 10 ticks give 200.
    for (int number = 3; number <= 17 && fields >> field; ++number) {
        if (number >= 14) used += std::strtoull(field.c_str(), nullptr, 10);
    }
    return used;
}

// Multiplies before dividing to keep fractions of a second: at 100 ticks a second, 25 ticks give
// 250 ms, where dividing first would give 0.
std::chrono::milliseconds from_ticks(std::uint64_t ticks) {
    return std::chrono::milliseconds(ticks * 1000 / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK)));
}

}  // namespace

// Finds direct children of any process whose executable link equals this path exactly. The path
// should therefore be absolute and free of symbolic links, as the kernel reports it.
std::vector<pid_t> processes_started_by(const std::filesystem::path& executable) {
    const ProcessTable table = read_process_table(executable);
    std::vector<pid_t> children;
    for (const auto& [pid, parent] : table.parents) {
        if (std::find(table.running.begin(), table.running.end(), parent) != table.running.end())
            children.push_back(pid);
    }
    return children;
}

// Direct children only, unlike descendants_of, which also follows theirs.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> children;
    for (const auto& [pid, its_parent] : read_process_table({}).parents) {
        if (its_parent == parent) children.push_back(pid);
    }
    return children;
}

// A descendant that ends and is waited for within the tree is not lost from the sum, since its
// time moves into its parent's waited-for fields.
std::chrono::milliseconds cpu_time_of_tree(pid_t pid) {
    std::uint64_t ticks = ticks_of(pid);
    for (const pid_t child : descendants_of(pid))
        ticks += ticks_of(child);
    return from_ticks(ticks);
}

// Leaves out `pid` itself, so the sum can fall: the time of a child that `pid` has reaped goes to
// `pid`, which is not counted. look_at_run allows for such a drop.
std::chrono::milliseconds cpu_time_of_descendants(pid_t pid) {
    std::uint64_t ticks = 0;
    for (const pid_t child : descendants_of(pid))
        ticks += ticks_of(child);
    return from_ticks(ticks);
}

bool maps_file(pid_t pid, const std::filesystem::path& file) {
    const std::string maps = proc_file("/proc/" + std::to_string(pid) + "/maps");
    // The space before and the newline after make the whole path match: looking for "/tmp/a.so"
    // finds neither "/opt/tmp/a.so" nor "/tmp/a.so.1". A process that has gone maps nothing.
    return maps.find(" " + file.string() + "\n") != std::string::npos;
}

// Only composes the path and does not check that the file exists. The hash names both the folder
// and the file: "ab12" gives web-process-ab12/korvane-web-process-ab12.so under the identifier's
// folder.
std::filesystem::path placed_web_process_module(const std::filesystem::path& runtime,
                                                const std::string& identifier) {
    const std::string hash = carried_web_process_module_hash();
    return runtime / identifier / ("web-process-" + hash) / ("korvane-web-process-" + hash + ".so");
}

// Hides a folder by renaming it for as long as this object lives. m_aside starts from m_folder
// because the parameter has been moved from. A missing folder makes the rename throw.
FolderOutOfReach::FolderOutOfReach(std::filesystem::path folder)
    : m_folder(std::move(folder)), m_aside(m_folder) {
    // Appends to the last name without a separator, so "/a/web" becomes "/a/web.out-of-reach",
    // beside the original, and a plain rename is enough.
    m_aside += ".out-of-reach";
    // Left by a run that was stopped on the way.
    std::filesystem::remove_all(m_aside);
    std::filesystem::rename(m_folder, m_aside);
}

FolderOutOfReach::~FolderOutOfReach() {
    // A destructor must not throw, so a failure to move the folder back is dropped.
    std::error_code ignored;
    std::filesystem::rename(m_aside, m_folder, ignored);
}

// Sets the variable, or unsets it when `value` is none, and remembers what was there before. The
// change holds for the whole process and is inherited by children started meanwhile.
ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : m_name(std::move(name)) {
    if (const char* old = g_getenv(m_name.c_str())) m_old = old;
    if (value) {
        g_setenv(m_name.c_str(), value->c_str(), TRUE);
    } else {
        g_unsetenv(m_name.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    // A variable that was unset is unset again, while one that was empty is set back to empty.
    if (m_old) {
        g_setenv(m_name.c_str(), m_old->c_str(), TRUE);
    } else {
        g_unsetenv(m_name.c_str());
    }
}

// Points the process at a home of its own for the lifetime of this object. The runtime folder is
// open to its owner only, as the XDG specification demands. Each variable is changed by a
// different ScopedEnv, so the order in which they are restored does not matter.
PrivateHome::PrivateHome(const std::filesystem::path& home) {
    const std::filesystem::path runtime = home / "run";
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    m_variables.push_back(std::make_unique<ScopedEnv>("HOME", home.string()));
    m_variables.push_back(std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", runtime.string()));
    // With these unset, XDG lookups fall back to their default places under the new HOME.
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        m_variables.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
}

// Listens before the constructor returns, so url() can be used at once: a connection made before
// the acceptor runs waits in the backlog.
LoopbackServer::LoopbackServer(std::map<std::string, std::string> pages) : m_pages(std::move(pages)) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which lets the kernel choose a free one; getsockname then tells which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(m_listener, 16) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot listen on loopback");
    }
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this] { accept_loop(); });
}

// The order matters: mark the stop, wake whatever blocks, then join. The listener is closed last,
// so that its number cannot be reused while the acceptor may still use it.
LoopbackServer::~LoopbackServer() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        // Wakes every connection thread blocked in a read (a browser may open a connection that it
        // never uses).
        for (int fd : m_open)
            ::shutdown(fd, SHUT_RDWR);
    }
    // Wakes the connections that hold() keeps waiting, so that they see m_stopping.
    m_released.notify_all();
    ::shutdown(m_listener, SHUT_RDWR);
    // The acceptor is joined before the connections are walked, because it is the thread that adds
    // to m_connections.
    m_acceptor.join();
    for (std::thread& connection : m_connections)
        connection.join();
    ::close(m_listener);
}

std::string LoopbackServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

// Takes precedence over a page with the same path, and may be called while the server is running.
void LoopbackServer::redirect(const std::string& path, const std::string& location) {
    std::lock_guard lock(m_mutex);
    m_redirects[path] = location;
}

// Returns a copy taken under the lock, in the order of arrival. An entry reads "GET /a?x=1", or
// "POST /save a=1" when the request had a body.
std::vector<std::string> LoopbackServer::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

// Requests that arrive from now on are still read and recorded; only their answers wait for
// release().
void LoopbackServer::hold() {
    std::lock_guard lock(m_mutex);
    m_held = true;
}

void LoopbackServer::release() {
    {
        std::lock_guard lock(m_mutex);
        m_held = false;
    }
    m_released.notify_all();
}

void LoopbackServer::accept_loop() {
    for (;;) {
        int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard lock(m_mutex);
        // Checked under the mutex: a connection accepted just as the destructor runs is closed
        // here instead of being added after m_open has been walked.
        if (fd < 0 || m_stopping) {
            if (fd >= 0) ::close(fd);
            return;
        }
        // Registered before its thread starts. The lock is still held, so serve cannot take the
        // descriptor off the list before both lines are done.
        m_open.push_back(fd);
        m_connections.emplace_back([this, fd] { serve(fd); });
    }
}

// Handles one request on its own thread, then closes the connection, as the "Connection: close"
// header announces.
void LoopbackServer::serve(int fd) {
    std::string data;
    char buffer[4096];
    size_t head_end = std::string::npos;
    size_t body_length = 0;
    for (;;) {
        // The request is complete once the head, the four bytes of the blank line and the body are
        // in: a head of 100 bytes with a body of 20 needs 124.
        if (head_end != std::string::npos && data.size() >= head_end + 4 + body_length) break;
        ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n <= 0) break;
        data.append(buffer, static_cast<size_t>(n));
        // Searches all the data so far, so a blank line split over two reads is still found. The
        // head is parsed just once, when it is first complete.
        if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
            std::string head = data.substr(0, head_end);
            // Header names are case-insensitive; only this copy is lowered, so the recorded
            // request keeps its own case.
            std::transform(head.begin(), head.end(), head.begin(), ::tolower);
            if (size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
                // 17 is the length of the searched text with its line break and colon; strtoul
                // skips the space that may follow.
                body_length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
            }
        }
    }
    // A connection closed before its head was complete is neither recorded nor answered.
    if (head_end != std::string::npos) {
        std::string line = data.substr(0, data.find("\r\n"));
        line = line.substr(0, line.rfind(' '));  // without the protocol version
        if (body_length > 0) line += " " + data.substr(head_end + 4, body_length);
        std::unique_lock lock(m_mutex);
        m_requests.push_back(line);
        // The wait gives up the mutex, so other connections and the test can go on; recording came
        // first, so requests() already shows a held request.
        m_released.wait(lock, [this] { return !m_held || m_stopping; });
        if (!m_stopping) {
            lock.unlock();
            const std::string target = line.substr(line.find(' ') + 1);
            // The recorded line may carry a query or a body, so the path ends at the first of
            // either: "/save a=1" and "/save?x=1" both give "/save".
            const std::string path = target.substr(0, target.find_first_of("? "));
            auto page = m_pages.find(path);
            // An unknown path gets an empty page with status 200, not an error.
            const std::string body = page != m_pages.end() ? page->second : "";
            std::string answer =
                "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            lock.lock();
            // Looked up after the hold and under the lock, so a redirect added while the request
            // was held still applies.
            if (auto moved = m_redirects.find(path); moved != m_redirects.end()) {
                answer = "HTTP/1.1 302 Found\r\nLocation: " + moved->second +
                         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            }
            lock.unlock();
            (void)!::write(fd, answer.data(), answer.size());
        }
    }
    std::lock_guard lock(m_mutex);
    // Removed and closed under one lock; otherwise the destructor could shut down a number that
    // already belongs to another descriptor.
    m_open.erase(std::remove(m_open.begin(), m_open.end(), fd), m_open.end());
    ::close(fd);
}

fw::AppConfig single_window_config(const std::string& start_page, double width, double height) {
    fw::AppConfig config;
    config.identifier = "com.korvane.gtktest";
    config.product_name = "Korvane";
    config.version = "0.1.0";
    fw::WindowConfig main;
    main.label = "main";
    main.url = fw::WebviewUrl::app(start_page);
    main.width = width;
    main.height = height;
    main.create = true;
    config.windows.push_back(main);
    return config;
}

// Looks up names in this map alone and does not consult the process's environment. The returned
// function owns the map.
fw::EnvLookup only_environment(std::map<std::string, std::string> variables) {
    return [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
        auto found = variables.find(name);
        if (found == variables.end()) return std::nullopt;
        return found->second;
    };
}

fw::SchemeResponse html_page(const std::string& html) {
    return {200, {{"Content-Type", "text/html; charset=utf-8"}}, fw::Bytes(html.begin(), html.end())};
}

// Builds an application with no configured window, so that `open` decides what is opened. The
// setup function refers to `open`, which is valid only during this call. A failed build is
// recorded as a test failure and gives -1.
int run_opening(fw::Builder& builder, const std::function<Result<void>(fw::App&)>& open,
                std::chrono::seconds limit) {
    builder.setup([&open](fw::App& app) { return open(app); });
    fw::AppConfig config = single_window_config("index.html", 0, 0);
    config.windows.clear();
    auto app = builder.build(config, make_gtk_backend());
    if (!app) {
        ADD_FAILURE() << app.error();
        return -1;
    }
    return run_with_watchdog(*app, limit);
}

int run_opening_then(fw::Builder& builder, const std::function<Result<void>(fw::App&)>& open,
                     const std::function<void(fw::App&)>& steps, std::chrono::seconds limit) {
    // Lives in this frame because the idle source is given its address and runs after `opening`
    // has returned.
    std::function<void()> once_running;
    const auto opening = [&](fw::App& app) -> Result<void> {
        TRY(open(app));
        // Copies `app`, as the reference passed to the setup function is not relied on later;
        // `mutable` lets `steps` take that copy by non-const reference.
        once_running = [&steps, app]() mutable { steps(app); };
        g_idle_add(
            [](gpointer data) {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            &once_running);
        return {};
    };
    return run_opening(builder, opening, limit);
}

// Finds windows whose direct child is a web view carrying this label. The result is borrowed, not
// a new reference, and is null if there is none; if several match, the last one listed wins.
GtkWidget* window_of(const std::string& label) {
    GtkWidget* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
        if (child == nullptr || !WEBKIT_IS_WEB_VIEW(child)) continue;
        const auto* name =
            static_cast<const char*>(g_object_get_data(G_OBJECT(child), "korvane-webview-label"));
        if (name != nullptr && label == name) found = GTK_WIDGET(item->data);
    }
    g_list_free(toplevels);
    return found;
}

// Asks the X server who has the focus instead of relying on GTK's own record. A null window, or
// one not yet realised, does not have it.
bool has_x_focus(GtkWidget* window) {
    GdkWindow* gdk_window = window != nullptr ? gtk_widget_get_window(window) : nullptr;
    if (gdk_window == nullptr) return false;
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(GDK_WINDOW_XDISPLAY(gdk_window), &focus, &revert);
    return focus == GDK_WINDOW_XID(gdk_window);
}

void settle_events() {
    // Waits until the server has handled the requests sent so far, so the events they cause have
    // reached the client before the loop is turned.
    XSync(gdk_x11_get_default_xdisplay(), False);
    // Does not block and stops when nothing is ready; the limit of 1000 turns ends it even if some
    // source is ready each time.
    for (int turn = 0; turn < 1000 && g_main_context_iteration(nullptr, FALSE); ++turn) {
    }
}

void save_screen(const std::string& name) {
    const std::filesystem::path dir = build::kTestArtifactDir;
    std::filesystem::create_directories(dir);
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot =
        gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    if (shot == nullptr) return;
    gdk_pixbuf_save(shot, (dir / name).c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
}

// Returns a borrowed pointer to the last visible window in GTK's list, or null.
GtkWidget* shown_toplevel() {
    GtkWidget* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) {
        if (gtk_widget_get_visible(GTK_WIDGET(item->data))) found = GTK_WIDGET(item->data);
    }
    g_list_free(toplevels);
    return found;
}

// Gives the part of the rectangle's pixels that `match` accepts: 1250 hits in 100 by 50 pixels
// give 0.25. None means that no picture could be taken.
std::optional<double> share_on_screen(int x, int y, int width, int height,
                                      const std::function<bool(const guchar*)>& match) {
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, width, height);
    if (shot == nullptr) return std::nullopt;
    const int channels = gdk_pixbuf_get_n_channels(shot);
    // Rows may be padded, so a pixel is found through the row stride and not through width times
    // channels.
    const int stride = gdk_pixbuf_get_rowstride(shot);
    const guchar* pixels = gdk_pixbuf_get_pixels(shot);
    long hits = 0;
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column)
            hits += match(pixels + row * stride + column * channels) ? 1 : 0;
    }
    g_object_unref(shot);
    return static_cast<double>(hits) / (static_cast<double>(width) * height);
}

// Aims 20 pixels right of and below the window's origin on the screen: an origin of (100, 50)
// gives (120, 70). Does nothing before the window is realised.
void point_into(GtkWidget* window) {
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    if (gdk_window == nullptr) return;
    int x = 0;
    int y = 0;
    gdk_window_get_origin(gdk_window, &x, &y);
    move_pointer(x + 20, y + 20);
}

// For a window of 800 by 600 at (100, 50), the pointer goes to (500, 350).
void point_into_middle(GtkWidget* window) {
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    if (gdk_window == nullptr) return;
    int x = 0;
    int y = 0;
    gdk_window_get_origin(gdk_window, &x, &y);
    move_pointer(x + gdk_window_get_width(gdk_window) / 2, y + gdk_window_get_height(gdk_window) / 2);
}

void move_pointer(int x, int y) {
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    // A screen number of -1 means the screen that the pointer is on.
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    // Sends the request without waiting for the server to act on it; settle_events does that
    // waiting.
    XFlush(display);
}

// Presses and releases the first button wherever the pointer is, so move it there first.
void click() {
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XFlush(display);
}

// Presses the keys in order and releases them in reverse, so a modifier named first is held around
// the rest: Control_L, a gives Control down, a down, a up, Control up. Only key codes are sent, so
// a capital letter needs its Shift key in the list.
void press_keys(const std::vector<std::string>& keysyms) {
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    std::vector<KeyCode> codes;
    for (const std::string& name : keysyms)
        codes.push_back(XKeysymToKeycode(display, XStringToKeysym(name.c_str())));
    for (KeyCode code : codes)
        XTestFakeKeyEvent(display, code, True, CurrentTime);
    for (auto code = codes.rbegin(); code != codes.rend(); ++code)
        XTestFakeKeyEvent(display, *code, False, CurrentTime);
    XFlush(display);
}

// Sends the message with which a window manager asks a window to close, so the application's own
// close handling runs instead of the window being destroyed from outside.
void request_close(GtkWidget* window) {
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    if (gdk_window == nullptr) return;
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = GDK_WINDOW_XID(gdk_window);
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask, the X server delivers the event to the client that created the
    // window.
    XSendEvent(display, GDK_WINDOW_XID(gdk_window), False, NoEventMask, &event);
    XFlush(display);
}

// Opens a connection of its own instead of GLib's shared one, so it has its own unique name on the
// bus. The caller owns the result, which is null if the address cannot be found or the connection
// fails.
GDBusConnection* private_session_connection() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address == nullptr) return nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    return bus;
}

}  // namespace korvane::gtk::testing
