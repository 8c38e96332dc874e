// libcurl is loaded when the first HTTP client is made. A copy that cannot be loaded, or that lacks one
// of the functions the client calls, is not used: no client is made, and one line on stderr, written
// once by whichever caller needs it first, names the library and the loader's reason. Each case runs
// this binary again as a child (CurlLoadingChild) with the copy first on its library path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "support/files.h"
#include "support/temp_folder.h"

extern char** environ;

namespace korvane::net {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChildVariable = "KORVANE_CURL_LOADING_CHILD";

// --- The child ---

TEST(CurlLoadingChild, MakesNoClient) {
    if (std::getenv(kChildVariable) == nullptr) GTEST_SKIP() << "run as a child of CurlLoading only";
    // Three callers in turn, as the service probe, the bridge and the sync stream would be.
    for (int caller = 0; caller < 3; ++caller) {
        NetResult<HttpClient> client = HttpClient::create(NetConfig{}, OperationTimeouts{});
        ASSERT_FALSE(client.has_value());
        EXPECT_EQ(client.error().kind, NetErrorKind::Unavailable);
        std::cout << "detail: " << client.error().detail << std::endl;
    }
}

// --- The parent ---

struct ChildRun {
    int status = -1;
    std::string out;
    std::string err;
};

ChildRun run_child(const fs::path& library_path, const fs::path& logs) {
    std::vector<std::string> variables = {std::string(kChildVariable) + "=1",
                                          "LD_LIBRARY_PATH=" + library_path.string()};
    std::vector<char*> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!std::string_view(*entry).starts_with("LD_LIBRARY_PATH=")) environment.push_back(*entry);
    }
    for (std::string& variable : variables)
        environment.push_back(variable.data());
    environment.push_back(nullptr);

    std::string program = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=CurlLoadingChild.*";
    char* arguments[] = {program.data(), filter.data(), nullptr};
    const std::string out = (logs / "out").string();
    const std::string err = (logs / "err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, arguments, environment.data());
    posix_spawn_file_actions_destroy(&actions);
    ChildRun run;
    if (spawned != 0) return run;
    while (::waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
    }
    run.out = test::read_file(out);
    run.err = test::read_file(err);
    return run;
}

// The lines of `text` that hold `part`.
std::vector<std::string> lines_with(const std::string& text, std::string_view part) {
    std::vector<std::string> found;
    for (const std::string& line : test::lines_of(text)) {
        if (line.find(part) != std::string::npos) found.push_back(line);
    }
    return found;
}

TEST(CurlLoading, AnUnusableCopyIsNamedOnceWithTheLoadersReason) {
    test::TempFolder folder("korvane-curl");
    const fs::path lacking = fs::read_symlink("/proc/self/exe").parent_path() / "curl-lacking-a-function";
    ASSERT_TRUE(fs::exists(lacking / "libcurl.so.4")) << lacking;
    const struct {
        const char* what;
        std::function<void(const fs::path& copy)> place;
        std::string reason;
    } cases[] = {
        {"an empty file", [](const fs::path& copy) { test::write_file(copy, ""); }, ": file too short"},
        {"a copy that lacks curl_multi_wakeup",
         [&](const fs::path& copy) { fs::copy_file(lacking / "libcurl.so.4", copy); },
         ": undefined symbol: curl_multi_wakeup"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path run_folder = folder.path() / std::to_string(n++);
        fs::create_directories(run_folder / "lib");
        const fs::path copy = run_folder / "lib" / "libcurl.so.4";
        c.place(copy);

        const ChildRun run = run_child(run_folder / "lib", run_folder);

        ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.out << run.err;
        const std::string expected = "libcurl.so.4 cannot be loaded: " + copy.string() + c.reason;
        EXPECT_EQ(lines_with(run.err, "libcurl"), std::vector<std::string>{"[net] " + expected}) << run.err;
        EXPECT_EQ(lines_with(run.out, "detail: "), std::vector<std::string>(3, "detail: " + expected))
            << run.out;
    }
}

}  // namespace
}  // namespace korvane::net
