// The exit signals and the restart through exec, in an application on the GTK backend that runs in a
// process of its own (this test binary run again). The application holds the single instance and the
// navigation gate, whose sockets must not outlive it. It stops where a test asks, at a point of its
// start-up or of its end, says so in a file and waits there for the test (a FIFO it opens): a signal
// then arrives at that point, not at a moment a clock chose.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "framework/forwarding_backend.h"
#include "framework/gtk/exit_signals.h"
#include "framework/gtk/gtk_backend.h"
#include "gtk/gtk_test_support.h"
#include "support/temp_folder.h"

namespace korvane::gtk {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFolderVariable = "KORVANE_TEST_SIGNALS_FOLDER";
constexpr const char* kStopVariable = "KORVANE_TEST_SIGNALS_STOP_AT";
constexpr const char* kParentVariable = "KORVANE_TEST_SIGNALS_PARENT";
constexpr const char* kIdentifier = "com.korvane.signaltest";
constexpr const char* kStoppedMarker = "stopped";
constexpr const char* kRunningMarker = "running";
constexpr const char* kSetUpMarker = "set-up";
constexpr const char* kFifo = "go-on";
constexpr const char* kListing = "gate-sockets";

// Where the application stops: with the single instance taken, with the backend set up (before the
// loop runs), in its exit (the exit request's report), in its restart (once it runs, it restarts and
// stops as the restart lets the single instance go), or not at all ("restart": it restarts once it
// runs).
constexpr const char* kAtTaken = "taken";
constexpr const char* kAtInitialized = "initialized";
constexpr const char* kAtExitRequested = "exit-requested";
constexpr const char* kAtRestarting = "restarting";
constexpr const char* kRestart = "restart";

// In the application's process: says that it stopped and waits until the test opens the FIFO.
void stop_here(const std::filesystem::path& folder) {
    std::ofstream(folder / kStoppedMarker) << "stopped";
    int fd = -1;
    do {
        fd = ::open((folder / kFifo).c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) ::close(fd);
}

// The GTK backend, stopping after the single instance is taken or after its set-up as told.
class StoppingBackend final : public fw::ForwardingBackend {
public:
    StoppingBackend(std::string at, std::filesystem::path folder)
        : ForwardingBackend(make_gtk_backend()), m_at(std::move(at)), m_folder(std::move(folder)) {}

    Result<fw::InstanceRole> acquire_single_instance(const fw::BackendSetup& setup) override {
        auto role = ForwardingBackend::acquire_single_instance(setup);
        if (m_at == kAtTaken) stop_here(m_folder);
        return role;
    }
    Result<void> initialize(const fw::BackendSetup& setup, fw::EngineSink& sink) override {
        auto initialized = ForwardingBackend::initialize(setup, sink);
        if (m_at == kAtInitialized) stop_here(m_folder);
        return initialized;
    }
    void release_single_instance() override {
        if (m_at == kAtRestarting) stop_here(m_folder);
        ForwardingBackend::release_single_instance();
    }

private:
    std::string m_at;
    std::filesystem::path m_folder;
};

// In a process that a test started: ends with the test (also in the image a restart starts), whatever
// becomes of the test; a process that another one started ends at once.
void end_with_the_test() {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const char* parent = std::getenv(kParentVariable);
    if (parent == nullptr || std::to_string(::getppid()) != parent) std::exit(1);
}

// The application's builder: its home in `folder`, and the single instance.
void build_in(fw::Builder& builder, const std::filesystem::path& folder) {
    const std::string home = (folder / "home").string();
    builder.environment(
        testing::only_environment({{"HOME", home}, {"XDG_DATA_HOME", home}, {"XDG_CONFIG_HOME", home}}));
    builder.single_instance([](fw::App&, std::vector<std::string>, std::string) {});
}

// The application's process. Ends with the application's exit code, as the program does.
TEST(ExitSignalsChild, RunsTheApplication) {
    const char* folder_text = std::getenv(kFolderVariable);
    if (folder_text == nullptr) GTEST_SKIP() << "started by the ExitSignals tests";
    const std::filesystem::path folder = folder_text;
    const std::string at = std::getenv(kStopVariable);
    end_with_the_test();
    int code = -1;
    {
        fw::Builder builder;
        build_in(builder, folder);
        // The set-up runs once the start-up has built the configured windows.
        builder.setup([&](fw::App&) -> Result<void> {
            std::ofstream(folder / kSetUpMarker) << "set up";
            return {};
        });
        // What a restart starts: this binary again, which lists the gate sockets it finds.
        builder.args({std::filesystem::read_symlink("/proc/self/exe").string(),
                      "--gtest_filter=ExitSignalsChild.ListsTheGateSocketsItFinds"});
        fw::AppConfig config = testing::single_window_config("index.html", 0, 0);
        config.windows.clear();
        config.identifier = kIdentifier;
        auto app = builder.build(config, std::make_unique<StoppingBackend>(at, folder));
        ASSERT_TRUE(app.has_value()) << app.error();
        code = app->run_until_exit([&](fw::App& running, const fw::RunEvent& event) {
            if (event.kind == fw::RunEventKind::Ready) {
                std::ofstream(folder / kRunningMarker) << "running";
                if (at == kRestart || at == kAtRestarting) running.restart();
            }
            if (event.kind == fw::RunEventKind::ExitRequested && at == kAtExitRequested) stop_here(folder);
        });
    }
    std::exit(code);
}

// The image a restart started, in the same process: the gate sockets of this process it finds.
TEST(ExitSignalsChild, ListsTheGateSocketsItFinds) {
    const char* folder_text = std::getenv(kFolderVariable);
    if (folder_text == nullptr)
        GTEST_SKIP() << "started by ExitSignals.ARestartLeavesNoGateSocketOfTheOldImage";
    const std::filesystem::path folder = folder_text;
    const std::string own = "gate-" + std::to_string(::getpid()) + "-";
    std::ofstream listing(folder / kListing);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder / "run")) {
        if (entry.path().filename().string().starts_with(own))
            listing << entry.path().filename().string() << "\n";
    }
}

// The test's side: the folder, the application's process and the sockets it leaves.
class ExitSignals : public ::testing::Test {
protected:
    void SetUp() override {
        testing::init_gtk_once();
        std::filesystem::create_directories(runtime());
        std::filesystem::permissions(runtime(), std::filesystem::perms::owner_all);
        ASSERT_EQ(::mkfifo((m_dir.path() / kFifo).c_str(), 0600), 0) << std::strerror(errno);
    }

    std::filesystem::path runtime() const { return m_dir.path() / "run"; }

    // Starts the application's process, stopping at `at`.
    void start(const std::string& at) {
        const std::vector<std::string> environment{
            std::string(kFolderVariable) + "=" + m_dir.path().string(), std::string(kStopVariable) + "=" + at,
            std::string(kParentVariable) + "=" + std::to_string(::getpid()),
            "XDG_RUNTIME_DIR=" + runtime().string()};
        m_run.emplace(std::filesystem::read_symlink("/proc/self/exe").string(), m_dir.path() / "home",
                      std::vector<std::string>{"--gtest_filter=ExitSignalsChild.RunsTheApplication"},
                      testing::kHomeFolderVariables, std::nullopt, environment);
    }

    // Waits until `done` holds while the application's process works towards it: a start-up of this
    // sanitized binary takes many times longer on a loaded machine, but a stall is a hang.
    bool while_it_works(const std::function<bool()>& done) {
        return testing::spin_while_progressing(done, [&] { return m_run->cpu_progress(); });
    }

    // Runs `child`, a test of ExitSignalsChild, with `variable` set to `signal`: how it ended, or none if
    // it stopped working without ending.
    std::optional<int> run_child(const std::string& child, const char* variable, int signal) {
        m_run.emplace(
            std::filesystem::read_symlink("/proc/self/exe").string(), m_dir.path() / "home",
            std::vector<std::string>{"--gtest_filter=ExitSignalsChild." + child},
            testing::kHomeFolderVariables, std::nullopt,
            std::vector<std::string>{std::string(variable) + "=" + std::to_string(signal),
                                     std::string(kParentVariable) + "=" + std::to_string(::getpid())});
        const std::optional<int> status = m_run->wait_status_while_busy();
        m_run.reset();
        return status;
    }

    bool reached(const char* marker) {
        return while_it_works(
            [&] { return std::filesystem::exists(m_dir.path() / marker) || !m_run->running(); });
    }

    // Lets the stopped application go on (it is waiting in the FIFO's open, or has ended).
    void go_on() {
        ASSERT_TRUE(while_it_works([&] {
            const int fd = ::open((m_dir.path() / kFifo).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            return fd >= 0 || !m_run->running();
        }));
    }

    // Whether the application's process still catches `signal` (rather than taking its default action).
    bool catches(int signal) const {
        std::istringstream status(testing::proc_file("/proc/" + std::to_string(m_run->pid()) + "/status"));
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("SigCgt:"))
                return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1) != 0;
        }
        return false;
    }

    std::vector<std::string> sockets_left() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(runtime())) {
            if (entry.path().extension() == ".sock") names.push_back(entry.path().filename().string());
        }
        return names;
    }

    test::TempFolder m_dir{"korvane-gtk"};
    std::optional<testing::ProgramRun> m_run;
};

std::string describe(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("ended by ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// A signal while the application starts, once it holds its single-instance socket or once its gate
// listens too, ends it as its quit does once its loop runs: the exit status the shell gives for the
// signal, and no socket left. Asked to end before its loop ran, the start-up builds nothing: no set-up
// (which comes after the configured windows) and no Ready.
TEST_F(ExitSignals, ASignalDuringTheStartUpEndsTheApplicationAsItsQuitDoes) {
    const struct {
        const char* at;
        int signal;
    } cases[] = {{kAtTaken, SIGTERM}, {kAtInitialized, SIGTERM}, {kAtTaken, SIGINT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.at) + ", " + strsignal(c.signal));
        for (const char* marker : {kStoppedMarker, kRunningMarker, kSetUpMarker})
            std::filesystem::remove(m_dir.path() / marker);
        start(c.at);
        ASSERT_TRUE(reached(kStoppedMarker));
        ASSERT_TRUE(m_run->running()) << "ended before it stopped: " << describe(*m_run->wait_status(0s));
        ASSERT_EQ(::kill(m_run->pid(), c.signal), 0);
        // Caught (watching has stopped) before the application goes on to its loop.
        ASSERT_TRUE(while_it_works([&] { return !m_run->running() || !catches(c.signal); }));
        go_on();
        const std::optional<int> status = m_run->wait_status_while_busy();
        ASSERT_TRUE(status.has_value()) << "the application did not end";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + c.signal) << describe(*status);
        EXPECT_EQ(sockets_left(), std::vector<std::string>{});
        EXPECT_FALSE(std::filesystem::exists(m_dir.path() / kSetUpMarker)) << "the start-up went on";
        EXPECT_FALSE(std::filesystem::exists(m_dir.path() / kRunningMarker)) << "Ready was reported";
        m_run.reset();
    }
}

// Once the first signal has been caught, a second one ends the application at once: in its start-up
// (before its loop runs) as in its exit (while the exit request is being reported).
TEST_F(ExitSignals, ASecondSignalEndsTheApplicationAtOnce) {
    for (const char* at : {kAtTaken, kAtExitRequested}) {
        SCOPED_TRACE(at);
        for (const char* marker : {kStoppedMarker, kRunningMarker})
            std::filesystem::remove(m_dir.path() / marker);
        start(at);
        const bool in_exit = at == std::string(kAtExitRequested);
        ASSERT_TRUE(reached(in_exit ? kRunningMarker : kStoppedMarker));
        ASSERT_TRUE(m_run->running()) << describe(*m_run->wait_status(0s));
        ASSERT_TRUE(catches(SIGTERM)) << "the application does not handle SIGTERM here";
        ASSERT_EQ(::kill(m_run->pid(), SIGTERM), 0);
        if (in_exit) {
            ASSERT_TRUE(reached(kStoppedMarker));
        }
        ASSERT_TRUE(while_it_works([&] { return !m_run->running() || !catches(SIGTERM); }));
        ASSERT_TRUE(m_run->running()) << "the first signal ended it: " << describe(*m_run->wait_status(0s));
        ASSERT_EQ(::kill(m_run->pid(), SIGTERM), 0);
        // Nothing lets it go on: only the signal can end it.
        const std::optional<int> status = m_run->wait_status_while_busy();
        ASSERT_TRUE(status.has_value()) << "the second signal did not end the application";
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << describe(*status);
        m_run.reset();
    }
}

// A signal while the application restarts ends it as its quit does, instead of the restart: the exit
// status the shell gives for the signal, no socket left, and the image the restart would have started
// never runs.
TEST_F(ExitSignals, ASignalDuringARestartEndsTheApplicationInsteadOfTheRestart) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        for (const char* marker : {kStoppedMarker, kRunningMarker, kListing})
            std::filesystem::remove(m_dir.path() / marker);
        start(kAtRestarting);
        ASSERT_TRUE(reached(kStoppedMarker));
        ASSERT_TRUE(m_run->running()) << "ended before it stopped: " << describe(*m_run->wait_status(0s));
        ASSERT_TRUE(std::filesystem::exists(m_dir.path() / kRunningMarker));
        ASSERT_EQ(::kill(m_run->pid(), signal), 0);
        ASSERT_TRUE(while_it_works([&] { return !m_run->running() || !catches(signal); }));
        go_on();
        const std::optional<int> status = m_run->wait_status_while_busy();
        ASSERT_TRUE(status.has_value()) << "the application did not end";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + signal) << describe(*status);
        EXPECT_FALSE(std::filesystem::exists(m_dir.path() / kListing)) << "the restarted image ran";
        EXPECT_EQ(sockets_left(), std::vector<std::string>{});
        m_run.reset();
    }
}

// A restart through exec keeps the process (and its id): the new image finds no gate socket of the
// old one, which its own start would take for a live program's and leave.
TEST_F(ExitSignals, ARestartLeavesNoGateSocketOfTheOldImage) {
    start(kRestart);
    // The new image lists what it finds, then ends: two start-ups, each as long as a loaded machine
    // makes it.
    const std::optional<int> status = m_run->wait_status_while_busy();
    ASSERT_TRUE(status.has_value()) << "the restarted application did not end";
    ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe(*status);
    ASSERT_TRUE(std::filesystem::exists(m_dir.path() / kRunningMarker)) << "the first image never ran";
    std::ifstream listing(m_dir.path() / kListing);
    ASSERT_TRUE(listing.good()) << "the new image did not run";
    const std::string found((std::istreambuf_iterator<char>(listing)), std::istreambuf_iterator<char>());
    EXPECT_EQ(found, "");
}

// A process started with the signals blocked (as one started from the main thread of a program that
// watches them inherits them) still ends on them as its quit does, once its watch runs.
TEST_F(ExitSignals, AnApplicationStartedWithTheSignalsBlockedStillEndsOnThem) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigset_t before;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &signals, &before), 0);
    start(kAtTaken);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ASSERT_TRUE(reached(kStoppedMarker));
    ASSERT_TRUE(m_run->running()) << "ended before it stopped: " << describe(*m_run->wait_status(0s));
    ASSERT_EQ(::kill(m_run->pid(), SIGTERM), 0);
    ASSERT_TRUE(testing::spin_until([&] { return !m_run->running() || !catches(SIGTERM); }))
        << "the signal was not caught";
    go_on();
    const std::optional<int> status = m_run->wait_status(testing::kHang);
    ASSERT_TRUE(status.has_value()) << "the application did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + SIGTERM) << describe(*status);
    EXPECT_EQ(sockets_left(), std::vector<std::string>{});
}

// A signal once a restart has sealed the watch, and the terminal's signal to the application's whole
// process group while its start-up launches WebKit's processes.

constexpr const char* kSealedVariable = "KORVANE_TEST_SIGNALS_SEALED";
constexpr const char* kGroupVariable = "KORVANE_TEST_SIGNALS_GROUP";
constexpr const char* kIgnoredVariable = "KORVANE_TEST_SIGNALS_IGNORED";
constexpr const char* kServedMarker = "served";
// How a process that must end by the sealed watch's handler ends otherwise.
constexpr int kHandedOn = 2;
constexpr int kCaughtBefore = 3;

// A process that seals the signals as a restart does just before it replaces its image, then gets one.
TEST(ExitSignalsChild, GetsASignalOnceSealed) {
    const char* signal_text = std::getenv(kSealedVariable);
    if (signal_text == nullptr)
        GTEST_SKIP() << "started by ExitSignals.ASignalOnceARestartHasSealedTheWatch…";
    end_with_the_test();
    // The image that would quit on a signal handed on is going: handing it on is the fault.
    ExitSignalWatch watch([](int) { ::_exit(kHandedOn); });
    if (ExitSignalWatch::seal_for_exec().has_value()) ::_exit(kCaughtBefore);
    ::kill(::getpid(), std::atoi(signal_text));
    // Only the signal ends the process (the test bounds the wait).
    for (;;)
        ::pause();
}

// Once a restart has sealed the watch, the image has nothing left to remove and never returns to its
// loop: a signal then ends the process at once with the status its quit gives, not by the signal's own
// action and not through the watch.
TEST_F(ExitSignals, ASignalOnceARestartHasSealedTheWatchEndsTheProcessWithTheStatusOfItsQuit) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        const std::optional<int> status = run_child("GetsASignalOnceSealed", kSealedVariable, signal);
        ASSERT_TRUE(status.has_value()) << "the signal did not end the process";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + signal) << describe(*status);
    }
}

constexpr const char* kForkedVariable = "KORVANE_TEST_SIGNALS_FORKED";
// How a process whose copy took a signal ends: the copy went on after it, or the process's own signal
// was handed on.
constexpr int kCopyWentOn = 4;
constexpr int kOwnHandedOn = 5;

// A process that watches the signals makes a copy of itself, as a launch does before the copy replaces
// its image, and the copy gets a signal; then the process gets one.
TEST(ExitSignalsChild, ForksACopyThatGetsASignal) {
    const char* signal_text = std::getenv(kForkedVariable);
    if (signal_text == nullptr)
        GTEST_SKIP() << "started by ExitSignals.ASignalToACopyMadeByForkIsTheCopysOwn";
    end_with_the_test();
    const int signal = std::atoi(signal_text);
    ExitSignalWatch watch([](int) { ::_exit(kOwnHandedOn); });
    // Made where the signals are not blocked: the opener's worker, which launches what the user opens.
    ExitSignalWatch::unblock_here();
    const pid_t copy = ::fork();
    if (copy == 0) {
        ::kill(::getpid(), signal);
        ::_exit(kCopyWentOn);
    }
    int status = 0;
    while (::waitpid(copy, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFSIGNALED(status) || WTERMSIG(status) != signal) ::_exit(kCopyWentOn);
    ::kill(::getpid(), signal);
    // Only the watch's hand-on ends the process (the test bounds the wait).
    for (;;)
        ::pause();
}

// A copy of the program made by fork runs the program's handler until it replaces its image: a signal
// it takes then ends it as the program it becomes would be ended, and leaves the program's watch as it
// was, which hands the program's own signal on.
TEST_F(ExitSignals, ASignalToACopyMadeByForkIsTheCopysOwn) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        const std::optional<int> status = run_child("ForksACopyThatGetsASignal", kForkedVariable, signal);
        ASSERT_TRUE(status.has_value()) << "the process's own signal was not handed on";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == kOwnHandedOn) << describe(*status);
    }
}

// The application with a window, in a process group of its own as a shell runs a job: what its start-up
// launches (WebKit's network and web processes) is in that group too. Says when its page was served.
// Started with a signal ignored when asked, as scripts/demo runs the program with SIGHUP ignored.
TEST(ExitSignalsChild, RunsTheApplicationWithAWindowInAGroupOfItsOwn) {
    const char* folder_text = std::getenv(kGroupVariable);
    if (folder_text == nullptr) GTEST_SKIP() << "started by the ExitSignalsToTheGroup tests";
    if (const char* ignored = std::getenv(kIgnoredVariable)) ::signal(std::atoi(ignored), SIG_IGN);
    ::setpgid(0, 0);
    end_with_the_test();
    const std::filesystem::path folder = folder_text;
    int code = -1;
    {
        fw::Builder builder;
        build_in(builder, folder);
        builder.register_scheme("korvane", [folder](const fw::SchemeRequest&) {
            std::ofstream(folder / kServedMarker) << "served";
            return testing::html_page("<!doctype html><title>Signals</title><p>Signals</p>");
        });
        fw::AppConfig config = testing::single_window_config("index.html", 320, 240);
        config.identifier = kIdentifier;
        auto app = builder.build(config, make_gtk_backend());
        ASSERT_TRUE(app.has_value()) << app.error();
        code = app->run_until_exit([](fw::App&, const fw::RunEvent&) {});
    }
    std::exit(code);
}

// Where the signal comes: once the single instance's and the gate's sockets exist; as the first and as
// the second process the application starts appears (WebKit's, while it starts, before it has told the
// application its pid); once the page was served (every process runs).
enum class Moment { Sockets, FirstLaunch, SecondLaunch, PageServed };

struct GroupCase {
    const char* name;
    Moment moment;
    int signal;
    // Whether the application runs with the signal ignored (it is then asked to quit with SIGTERM after
    // it, as scripts/demo asks it when its terminal closes).
    bool ignored = false;
};

// The case's name, which the test's name carries.
void PrintTo(const GroupCase& c, std::ostream* os) {
    *os << c.name;
}

// The terminal's Ctrl+C, and a session's end, send the signal to the whole process group.
class ExitSignalsToTheGroup : public ExitSignals, public ::testing::WithParamInterface<GroupCase> {
protected:
    void start_in_a_group(std::optional<int> ignored) {
        std::vector<std::string> environment{std::string(kGroupVariable) + "=" + m_dir.path().string(),
                                             std::string(kParentVariable) + "=" + std::to_string(::getpid()),
                                             "XDG_RUNTIME_DIR=" + runtime().string()};
        if (ignored) environment.push_back(std::string(kIgnoredVariable) + "=" + std::to_string(*ignored));
        m_run.emplace(std::filesystem::read_symlink("/proc/self/exe").string(), m_dir.path() / "home",
                      std::vector<std::string>{
                          "--gtest_filter=ExitSignalsChild.RunsTheApplicationWithAWindowInAGroupOfItsOwn"},
                      testing::kHomeFolderVariables, std::nullopt, environment);
    }

    // The processes the application has started so far (its threads' children).
    std::vector<pid_t> started() const {
        std::vector<pid_t> children;
        std::error_code error;
        const std::filesystem::path tasks = "/proc/" + std::to_string(m_run->pid()) + "/task";
        for (std::filesystem::directory_iterator task(tasks, error), end; !error && task != end;
             task.increment(error)) {
            std::istringstream listed(testing::proc_file(task->path() / "children"));
            for (pid_t child = 0; listed >> child;)
                children.push_back(child);
        }
        return children;
    }

    // Every process of the application's group but the application: what it started, and theirs.
    std::vector<pid_t> rest_of_the_group() const {
        std::vector<pid_t> rest;
        std::error_code error;
        for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
             entry.increment(error)) {
            const std::string name = entry->path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            const pid_t pid = std::stoi(name);
            // "pid (command) state ppid pgrp ...": the command may hold any character.
            const std::string stat = testing::proc_file(entry->path() / "stat");
            const std::size_t close = stat.rfind(')');
            int parent = 0;
            int group = 0;
            if (close == std::string::npos ||
                std::sscanf(stat.c_str() + close + 1, " %*c %d %d", &parent, &group) != 2)
                continue;
            if (group == m_run->pid() && pid != m_run->pid()) rest.push_back(pid);
        }
        return rest;
    }

    // Whether the moment has come; at a launch, the process that starts then.
    bool reached(Moment moment, std::set<pid_t>& seen, std::optional<pid_t>& launched) const {
        switch (moment) {
            case Moment::Sockets: {
                const std::vector<std::string> names = sockets_left();
                const auto has = [&](const char* part) {
                    return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
                        return n.find(part) != std::string::npos;
                    });
                };
                return has(".instance.sock") && has("gate-");
            }
            case Moment::FirstLaunch:
            case Moment::SecondLaunch:
                for (const pid_t child : started()) {
                    if (seen.insert(child).second && seen.size() == (moment == Moment::FirstLaunch ? 1u : 2u))
                        launched = child;
                }
                return launched.has_value();
            case Moment::PageServed:
                return std::filesystem::exists(m_dir.path() / kServedMarker);
        }
        return false;
    }

    // Watches the start-up closely enough to see a process appear while it starts (WebKit's take tens
    // of milliseconds from their launch until they tell the application their pids), and holds that
    // process (SIGSTOP) as soon as it is seen: it tells nothing until it is let go on.
    bool wait_for(Moment moment, std::optional<pid_t>& launched) {
        std::set<pid_t> seen;
        const auto deadline = std::chrono::steady_clock::now() + testing::kHang;
        for (;;) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            if (!m_run->running()) return false;
            if (reached(moment, seen, launched)) {
                if (launched) ::kill(*launched, SIGSTOP);
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) return false;
            g_usleep(1000);
        }
    }

    // What `signal` did to `pid` of the group: ended it (it is gone, or a zombie), or nothing, for good (it
    // runs a program of its own, not a launch's copy of the application, and blocks or ignores the
    // signal); nothing yet otherwise.
    enum class Fate { Ended, Untouched, Undecided };
    Fate fate_of(pid_t pid, int signal) const {
        const std::filesystem::path folder = "/proc/" + std::to_string(pid);
        const std::string stat = testing::proc_file(folder / "stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos || stat.compare(close, 3, ") Z") == 0) return Fate::Ended;
        std::error_code error;
        const std::filesystem::path application = "/proc/" + std::to_string(m_run->pid()) + "/exe";
        if (std::filesystem::read_symlink(folder / "exe", error) ==
            std::filesystem::read_symlink(application, error))
            return Fate::Undecided;
        std::istringstream status(testing::proc_file(folder / "status"));
        for (std::string line; std::getline(status, line);) {
            if ((line.starts_with("SigBlk:") || line.starts_with("SigIgn:")) &&
                (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1) != 0)
                return Fate::Untouched;
        }
        return Fate::Undecided;
    }
};

// The terminal's signal, whenever it comes in the start-up (WebKit's processes starting among the
// moments), ends the application as its quit does: the status the shell gives for the signal, no socket
// left, and every process it started ends after it, as the application ends it. One the application
// ignores leaves it running, and so its processes, until SIGTERM asks it to quit. The signal reaches
// them too, and must not end them: one that ends before it has told the application its pid makes
// WebKit abort the application (SIGTRAP) as soon as its loop sees that, if its quit has not begun. The
// application is held (SIGSTOP) while the signal reaches the rest of the group, so that each has met it
// before the application's quit can begin; at a launch, the process that starts is held from the
// moment it appears, so that it has told nothing yet.
TEST_P(ExitSignalsToTheGroup, EndTheApplicationAsItsQuitDoesAndLeaveNothing) {
    const GroupCase& c = GetParam();
    start_in_a_group(c.ignored ? std::optional<int>(c.signal) : std::nullopt);
    std::optional<pid_t> launched;
    ASSERT_TRUE(wait_for(c.moment, launched))
        << (m_run->running() ? "the moment did not come"
                             : "ended before the moment: " + describe(*m_run->wait_status(0s)));
    const pid_t app = m_run->pid();
    ASSERT_EQ(::getpgid(app), app) << "the application is not in a group of its own";
    ASSERT_EQ(::kill(app, SIGSTOP), 0);
    const std::vector<pid_t> others = rest_of_the_group();
    ASSERT_EQ(::kill(-app, c.signal), 0) << std::strerror(errno);
    if (launched) ::kill(*launched, SIGCONT);
    std::vector<std::string> ended;
    for (const pid_t other : others) {
        Fate fate = Fate::Undecided;
        EXPECT_TRUE(testing::spin_until([&] { return (fate = fate_of(other, c.signal)) != Fate::Undecided; }))
            << other << " neither ended nor left the signal alone";
        if (fate == Fate::Ended)
            ended.push_back(std::to_string(other) + (other == launched ? " (starting)" : ""));
    }
    EXPECT_EQ(ended, std::vector<std::string>{}) << "the signal ended processes the application started";
    ASSERT_EQ(::kill(app, SIGCONT), 0);
    const int ending = c.ignored ? SIGTERM : c.signal;
    if (c.ignored) {
        ASSERT_EQ(::kill(app, SIGTERM), 0);
    }
    const std::optional<int> status = m_run->wait_status(testing::kHang);
    ASSERT_TRUE(status.has_value()) << "the application did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + ending) << describe(*status);
    EXPECT_EQ(sockets_left(), std::vector<std::string>{});
    std::vector<pid_t> rest;
    EXPECT_TRUE(testing::spin_until([&] {
        rest = rest_of_the_group();
        return rest.empty();
    })) << "still running: "
        << ::testing::PrintToString(rest);
    m_run.reset();
}

const GroupCase kGroupCases[] = {
    {"SigintOnceItsSocketsExist", Moment::Sockets, SIGINT},
    {"SigintAsItsFirstProcessStarts", Moment::FirstLaunch, SIGINT},
    {"SigintAsItsSecondProcessStarts", Moment::SecondLaunch, SIGINT},
    {"SigintOnceItsPageWasServed", Moment::PageServed, SIGINT},
    {"SigtermAsItsFirstProcessStarts", Moment::FirstLaunch, SIGTERM},
    {"SigtermOnceItsPageWasServed", Moment::PageServed, SIGTERM},
    {"IgnoredSighupAsItsFirstProcessStarts", Moment::FirstLaunch, SIGHUP, true},
    {"IgnoredSighupAsItsSecondProcessStarts", Moment::SecondLaunch, SIGHUP, true},
    {"IgnoredSighupOnceItsPageWasServed", Moment::PageServed, SIGHUP, true},
};

INSTANTIATE_TEST_SUITE_P(SignalsOfTheStartUp, ExitSignalsToTheGroup, ::testing::ValuesIn(kGroupCases));

}  // namespace
}  // namespace korvane::gtk
