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
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "framework/forwarding_backend.h"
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

// The application's process. Ends with the application's exit code, as the program does.
TEST(ExitSignalsChild, RunsTheApplication) {
    const char* folder_text = std::getenv(kFolderVariable);
    if (folder_text == nullptr) GTEST_SKIP() << "started by the ExitSignals tests";
    const std::filesystem::path folder = folder_text;
    const std::string at = std::getenv(kStopVariable);
    // Ends with the test (also in the image a restart starts), whatever becomes of the test.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const char* parent = std::getenv(kParentVariable);
    if (parent == nullptr || std::to_string(::getppid()) != parent) std::exit(1);
    int code = -1;
    {
        fw::Builder builder;
        const std::string home = (folder / "home").string();
        builder.environment(
            testing::only_environment({{"HOME", home}, {"XDG_DATA_HOME", home}, {"XDG_CONFIG_HOME", home}}));
        builder.single_instance([](fw::App&, std::vector<std::string>, std::string) {});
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

}  // namespace
}  // namespace korvane::gtk
