// Helpers for the real-window tests: one GTK initialisation per process, a private temporary folder,
// and waiting on the main loop for a condition (never sleeping).
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.h"
#include "framework/config.h"
#include "framework/paths.h"
#include "framework/scheme.h"
#include "support/fake_tray_watcher.h"

namespace korvane::gtk::testing {

// Initialises GTK on the X11 backend once.
void init_gtk_once();

// How long a wait for what the code reaches by itself (a page's load and a few calls) may take before
// it counts as a hang: far above what it takes on a machine loaded at three times its cores.
inline constexpr std::chrono::seconds kHang{60};

// Iterates the default main context until `done` holds or `timeout` passes; returns `done()`. The
// timeout is checked between the context's dispatches: one long dispatch counts whole.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = kHang);

// Iterates the default main context until `done` holds; false once `progress` has read the same for
// `stall` in a row (nothing moved: a hang), however long a wait that moves takes. `progress` is read
// about once a second.
bool spin_while_progressing(const std::function<bool()>& done, const std::function<std::uint64_t()>& progress,
                            std::chrono::milliseconds stall = kHang);

// As spin_while_progressing, with the processes this one started (a view's web and network processes,
// a helper program) as what moves: false once they have used less than a quarter of a second of CPU in
// `stall`. For a wait for what a web process does by itself, such as its start.
bool spin_while_children_work(const std::function<bool()>& done, std::chrono::milliseconds stall = kHang);

// The CPU time that the process `pid` and the processes under it have used so far (its children that
// have ended and been waited for included): what a wait for a process reads as its progress.
std::chrono::milliseconds cpu_time_of_tree(pid_t pid);
// The same without `pid`'s own: what the processes it started (a view's web and network processes)
// use.
std::chrono::milliseconds cpu_time_of_descendants(pid_t pid);

// Runs the application's loop until it exits and answers its exit code; a watchdog ends a stuck test
// with code 99 once nothing has progressed for `stall`: no page has sent its view a message (a call,
// an answer's acknowledgement), navigated or moved its load on, the processes this one started (the
// web and network processes) have used less than a quarter of a second of CPU, and the loop has not
// been held by a long turn (work of the test's own); however long the run as a whole takes on a
// loaded machine.
int run_with_watchdog(fw::App& app, std::chrono::seconds stall);

// The test application's configuration: one window "main" created at `start_page` of the app's own
// pages, `width` by `height`.
fw::AppConfig single_window_config(const std::string& start_page, double width, double height);

// What a test application reads of its environment: exactly `variables` (the home folder and XDG
// folders in the test's own folder), nothing of the test process's.
fw::EnvLookup only_environment(std::map<std::string, std::string> variables);

// A page of the app's own scheme: 200 with `html` as UTF-8 HTML.
fw::SchemeResponse html_page(const std::string& html);

// Builds the application of `builder` on the GTK backend without the configuration's window, `open`
// opening the windows the test wants at set-up, and runs it until it exits: answers its exit code
// (99 when the watchdog ended it after `limit`), or -1 and a failure of the test when it cannot be
// built.
int run_opening(fw::Builder& builder, const std::function<Result<void>(fw::App&)>& open,
                std::chrono::seconds limit);

// As run_opening; `steps` then run on the main loop once it runs (they end the application).
int run_opening_then(fw::Builder& builder, const std::function<Result<void>(fw::App&)>& open,
                     const std::function<void(fw::App&)>& steps, std::chrono::seconds limit);

// The visible toplevel window of this process (the last one GTK lists), or null.
GtkWidget* shown_toplevel();

// The toplevel of this process whose webview bears `label` (the GTK backend names every webview so),
// or null.
GtkWidget* window_of(const std::string& label);

// Whether the X server gives the keyboard to `window` now (asked after the requests sent so far).
bool has_x_focus(GtkWidget* window);

// Handles what the X server has sent so far, and what that made ready on the main loop, as far as it
// goes (a page may keep the loop busy: the number of turns is bounded, not the time).
void settle_events();

// The whole X screen as <build>/test-artifacts/`name` (PNG).
void save_screen(const std::string& name);

// The share of the X screen's pixels in (x, y, width, height) for which `match` holds, or nothing
// when the screen cannot be read there.
std::optional<double> share_on_screen(int x, int y, int width, int height,
                                      const std::function<bool(const guchar*)>& match);

// Environment entries (by prefix) that a program run does not inherit: the home folder and the XDG
// folders that would lead away from the private one.
inline const std::vector<std::string> kHomeFolderVariables{
    "HOME=", "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "XDG_CACHE_HOME="};

// A mapped X window: its id and where it is on the screen, in the screen's pixels.
struct ScreenWindow {
    unsigned long id = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// One run of the program `exe` with `args` and the private home folder `home`; the environment's entries
// starting with one of `dropped` are not passed on. Its exit is noticed on the main loop; end() or the
// destructor ends it (SIGTERM, SIGKILL when it is still there 20 s later).
class ProgramRun {
public:
    // With `stderr_file`, the program's error stream goes to that file instead of the test's.
    // `environment` ("NAME=value" entries) takes the place of the test's entries of those names.
    ProgramRun(const std::string& exe, const std::filesystem::path& home,
               const std::vector<std::string>& args = {},
               const std::vector<std::string>& dropped = kHomeFolderVariables,
               const std::optional<std::filesystem::path>& stderr_file = std::nullopt,
               const std::vector<std::string>& environment = {});
    ~ProgramRun();
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    void end();
    bool running() const { return m_pid != 0 && !m_status; }
    // The exit code once the process has ended within `timeout` (128 + the signal that ended it).
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    // Its wait status (waitpid's) once it has ended within `timeout`: whether it exited or a signal
    // ended it.
    std::optional<int> wait_status(std::chrono::milliseconds timeout);
    // As wait_status, waiting as long as the process (or one it started) keeps using the CPU: nothing
    // once it has used less than a quarter of a second of it in `stall` (it hangs, or waits for
    // something that does not come). A loaded machine slows a process that works, but still gives it
    // that much in a quarter of a minute at fifty times a core's load; an idle program with its web
    // processes takes minutes for it.
    std::optional<int> wait_status_while_busy(std::chrono::milliseconds stall = kHang);
    // Its progress as those waits read it (spin_while_progressing): the quarters of a second of CPU that
    // it and the processes under it have used.
    std::uint64_t cpu_progress() const;
    GPid pid() const { return m_pid; }
    // Whether an X window of this process is mapped (viewable) now.
    bool has_visible_window() const;
    // The X windows of this process that are mapped now, where the X server has them.
    std::vector<ScreenWindow> visible_windows() const;

private:
    GPid m_pid = 0;
    guint m_watch = 0;
    std::optional<gint> m_status;
};

// Whether this process runs one test alone for passes_alone().
bool running_alone();
// Runs the calling test again, alone in a process of its own (this binary, on the same X server and
// session bus), and answers whether it passed there, waiting as long as that process works (a stall of
// `stall` is a hang): for a test that needs what a library reads only at its first use in a process
// (GLib reads the XDG folders once), when another test of this process came first.
bool passes_alone(std::chrono::seconds stall);

// The processes that the processes running `executable` started (their web and network processes).
std::vector<pid_t> processes_started_by(const std::filesystem::path& executable);
// The processes whose parent is `parent` (for this process's own children, `getpid()`: other runs of
// the same test executable may be running beside it).
std::vector<pid_t> children_of(pid_t parent);

// A file of /proc as it reads now: empty when it cannot be read (its process has ended meanwhile).
std::string proc_file(const std::filesystem::path& path);

// Whether the process `pid` has `file` mapped (a loaded shared object).
bool maps_file(pid_t pid, const std::filesystem::path& file);

// The web-process module that a program built with this test's GTK library places in `runtime` for
// the application `identifier` (framework/gtk/web_process_module.h).
std::filesystem::path placed_web_process_module(const std::filesystem::path& runtime,
                                                const std::string& identifier);

// Moves a folder aside (its name + ".out-of-reach") for the life of the object.
class FolderOutOfReach {
public:
    explicit FolderOutOfReach(std::filesystem::path folder);
    ~FolderOutOfReach();
    FolderOutOfReach(const FolderOutOfReach&) = delete;
    FolderOutOfReach& operator=(const FolderOutOfReach&) = delete;

private:
    std::filesystem::path m_folder;
    std::filesystem::path m_aside;
};

// Sets an environment variable of this process (or, with no value, unsets it) for the life of the object,
// and puts back what was there: the next test of the process finds the environment as it was.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// For the life of the object, this process's HOME is `home`, its runtime folder a private "run" in it,
// and the XDG folders that would lead away from it are unset: for a test that runs the application in
// its own process. Hold it as long as the application runs.
class PrivateHome {
public:
    explicit PrivateHome(const std::filesystem::path& home);

private:
    std::vector<std::unique_ptr<ScopedEnv>> m_variables;
};

// A plain HTTP/1.1 server on 127.0.0.1 that records every request ("GET /path?query", and for a
// request with a body, a blank and the body) and answers each with the page of its path (without the
// query) as text/html, an empty one for any other path. As a web proxy it records and answers the
// absolute URLs it is asked for ("GET http://host/path") the same way, keyed by the URL. While held,
// requests are recorded at once and answered only at release(). Every connection has its own thread.
// Plain HTTP on purpose: support/fake_service.h speaks only TLS with its own test authority, which a
// webview refuses before any request is written, so "nothing arrived" would prove nothing there.
class LoopbackServer {
public:
    explicit LoopbackServer(std::map<std::string, std::string> pages);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::string url(const std::string& path) const;
    uint16_t port() const { return m_port; }
    // Answers `path` (or, as a proxy, an absolute URL) with a 302 to `location` from now on.
    void redirect(const std::string& path, const std::string& location);
    std::vector<std::string> requests() const;
    void hold();
    void release();

private:
    void accept_loop();
    void serve(int fd);

    std::map<std::string, std::string> m_pages;
    std::map<std::string, std::string> m_redirects;
    int m_listener = -1;
    uint16_t m_port = 0;
    std::thread m_acceptor;
    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    std::vector<std::string> m_requests;
    std::vector<int> m_open;
    std::vector<std::thread> m_connections;
    bool m_held = false;
    bool m_stopping = false;
};

// Real input through XTest: the pointer into `window` (so that it has the keyboard on a screen without
// a window manager) or into its middle, as the X server has the window; a click of the first button
// where the pointer is; then a key combination such as {"Control_L", "Shift_L", "r"}, pressed in order
// and released in reverse.
void point_into(GtkWidget* window);
void point_into_middle(GtkWidget* window);
void move_pointer(int x, int y);
void click();
void press_keys(const std::vector<std::string>& keysyms);

// What a window manager sends when the user closes `window` (WM_DELETE_WINDOW).
void request_close(GtkWidget* window);

// A connection of its own to the session bus, so that the names and objects it owns are its alone.
// The caller owns the reference (null without a bus).
GDBusConnection* private_session_connection();

}  // namespace korvane::gtk::testing
