// The program installed with `cmake --install` to a folder of its own: the desktop entry and the icons
// come with it; run from there with the build's web-process folder out of reach, it places the module
// it carries in its private folder and its web processes load that module; an unsafe module folder
// stops its start with one line and exit code 101. (The installed program deciding its pages' requests
// against the dev service: install_program_test.cpp, demo configuration.)
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "framework/gtk/web_process_module.h"
#include "gtk/build_paths.h"
#include "gtk/gtk_test_support.h"
#include "korvane/build_config.h"
#include "support/temp_folder.h"

namespace korvane::gtk {
namespace {

using namespace std::chrono_literals;

struct Spawned {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs `argv` to its end (no main loop needed: nothing of this process answers it).
Spawned spawn_and_wait(const std::vector<std::string>& argv) {
    std::vector<char*> pointers;
    for (const std::string& arg : argv)
        pointers.push_back(const_cast<char*>(arg.c_str()));
    pointers.push_back(nullptr);
    Spawned result;
    gchar* out = nullptr;
    gchar* err = nullptr;
    GError* error = nullptr;
    if (!g_spawn_sync(nullptr, pointers.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err,
                      &result.status, &error)) {
        result.err = error->message;
        g_error_free(error);
        return result;
    }
    result.out = out != nullptr ? out : "";
    result.err = err != nullptr ? err : "";
    g_free(out);
    g_free(err);
    return result;
}

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The keys of a desktop entry's main group.
std::map<std::string, std::string> desktop_entry_keys(const std::string& text) {
    std::map<std::string, std::string> keys;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const size_t equals = line.find('=');
        if (equals != std::string::npos && line.compare(0, equals, "Exec") != 0)
            keys[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return keys;
}

// The program that a launcher reads from the entry's Exec: the key's string escapes undone (GLib's key
// file), then the quoted argument taken apart as a shell would (GLib's), then "%%" as one "%".
std::string exec_program(const std::filesystem::path& entry) {
    GKeyFile* file = g_key_file_new();
    std::string program;
    if (g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
        gchar* exec =
            g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr);
        gchar** argv = nullptr;
        gint argc = 0;
        if (exec != nullptr && g_shell_parse_argv(exec, &argc, &argv, nullptr) && argc == 1) {
            const std::string quoted = argv[0];
            for (size_t at = 0; at < quoted.size(); ++at) {
                program.push_back(quoted[at]);
                if (quoted[at] == '%' && at + 1 < quoted.size() && quoted[at + 1] == '%') ++at;
            }
        }
        g_strfreev(argv);
        g_free(exec);
    }
    g_key_file_free(file);
    return program;
}

// Width and height from a PNG's header, nothing when it is no PNG.
std::optional<std::pair<uint32_t, uint32_t>> png_dimensions(const std::filesystem::path& path) {
    const std::string bytes = file_text(path);
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
        bytes.compare(12, 4, "IHDR") != 0)
        return std::nullopt;
    const auto big_endian = [&](size_t at) {
        return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
               (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
    };
    return std::make_pair(big_endian(16), big_endian(20));
}

class InstalledProgram : public ::testing::Test {
protected:
    void SetUp() override {
        testing::init_gtk_once();
        const Spawned installed =
            spawn_and_wait({gtk::testing::build::kCMakeCommand, "--install", gtk::testing::build::kBuildDir,
                            "--prefix", prefix().string()});
        ASSERT_TRUE(g_spawn_check_wait_status(installed.status, nullptr)) << installed.out << installed.err;
        std::filesystem::create_directories(runtime());
        ::chmod(runtime().c_str(), 0700);
    }

    // Characters that a desktop entry's Exec must quote or escape: a field code's "%", the shell's "$",
    // "`" and a space, a double quote.
    std::filesystem::path prefix() const { return m_dir.path() / "pre fix %u $HOME \"q\" `b`"; }
    std::filesystem::path program() const { return prefix() / "bin" / "korvane"; }
    std::filesystem::path home() const { return m_dir.path() / "home"; }
    std::filesystem::path runtime() const { return m_dir.path() / "run"; }

    test::TempFolder m_dir{"korvane-install"};
};

TEST_F(InstalledProgram, CarriesItsDesktopEntryAndIcons) {
    struct stat program_status {};
    ASSERT_EQ(::stat(program().c_str(), &program_status), 0);
    EXPECT_EQ(program_status.st_mode & 0111, 0111u);

    const std::string identifier = build_config::kIdentifier;
    const std::filesystem::path entry = prefix() / "share" / "applications" / (identifier + ".desktop");
    const std::map<std::string, std::string> keys = desktop_entry_keys(file_text(entry));
    EXPECT_EQ(keys, (std::map<std::string, std::string>{
                        {"Type", "Application"},
                        {"Name", build_config::kProductName},
                        {"Comment", "Day planner"},
                        {"Icon", identifier},
                        {"Terminal", "false"},
                        {"Categories", "Office;Calendar;"},
                        {"StartupWMClass", build_config::kProductName},
                    }));
    EXPECT_TRUE(file_text(entry).starts_with("[Desktop Entry]\n"));
    EXPECT_EQ(exec_program(entry), program().string());
    const Spawned validated = spawn_and_wait({"/usr/bin/desktop-file-validate", entry.string()});
    EXPECT_TRUE(g_spawn_check_wait_status(validated.status, nullptr)) << validated.err;
    EXPECT_EQ(validated.out + validated.err, "");

    const std::filesystem::path theme = prefix() / "share" / "icons" / "hicolor";
    for (uint32_t size : {16u, 32u, 48u, 64u, 128u, 256u}) {
        const std::string folder = std::to_string(size) + "x" + std::to_string(size);
        SCOPED_TRACE(folder);
        EXPECT_EQ(png_dimensions(theme / folder / "apps" / (identifier + ".png")),
                  std::make_pair(size, size));
    }
    EXPECT_TRUE(file_text(theme / "scalable" / "apps" / (identifier + ".svg")).find("<svg") !=
                std::string::npos);
}

// The program run from the prefix needs nothing of the build: the module it carries is placed in its
// private folder, and its web processes load that one.
TEST_F(InstalledProgram, RunsFromItsPrefixWithTheBuildFolderOutOfReach) {
    const testing::FolderOutOfReach build_module(
        std::filesystem::path(gtk::testing::build::kWebProcessModule).parent_path());
    testing::ProgramRun run("/usr/bin/env", home(),
                            {"XDG_RUNTIME_DIR=" + runtime().string(), program().string()});

    const std::filesystem::path module =
        testing::placed_web_process_module(runtime(), build_config::kIdentifier);
    const auto loaded = [&] {
        const std::vector<pid_t> children = testing::processes_started_by(program());
        return std::any_of(children.begin(), children.end(),
                           [&](pid_t child) { return testing::maps_file(child, module); });
    };
    EXPECT_TRUE(testing::spin_until(loaded, 45s))
        << "no web process of the installed program loaded " << module;
    for (pid_t child : testing::processes_started_by(program())) {
        const std::string maps = testing::proc_file("/proc/" + std::to_string(child) + "/maps");
        EXPECT_EQ(maps.find(gtk::testing::build::kBuildDir), std::string::npos) << "process " << child;
    }
    EXPECT_TRUE(run.running());
}

TEST_F(InstalledProgram, StopsWithOneLineWhenTheModuleFolderIsUnsafe) {
    const std::filesystem::path root = runtime() / build_config::kIdentifier;
    std::filesystem::create_directories(root);
    ::chmod(root.c_str(), 0777);
    const Spawned run =
        spawn_and_wait({"/usr/bin/env", "XDG_RUNTIME_DIR=" + runtime().string(), "HOME=" + home().string(),
                        "ASAN_OPTIONS=detect_leaks=0", program().string()});

    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 101);
    const std::string line =
        "error while running the application: cannot use the web-process module: " + root.string() +
        " is writable by group or others\n";
    EXPECT_NE(run.err.find(line), std::string::npos) << run.err;
}

// Answered before anything starts: without a display, a start would end with 101 and the X11 line.
TEST_F(InstalledProgram, AnswersHelpVersionAndUnknownOptionsWithoutStarting) {
    const bool demo_build = std::string(build_config::kDevTrustCert).size() > 0;
    const struct {
        std::vector<std::string> args;
        int exit_code;
        const char* out_start;
        const char* err_start;
    } cases[] = {
        {{"--help"}, 0, "Usage: korvane [OPTION]...\n", ""},
        {{"-h"}, 0, "Usage: korvane [OPTION]...\n", ""},
        {{"--background", "--help", "--frob"}, 0, "Usage: korvane [OPTION]...\n", ""},
        {{"--version"}, 0, "korvane ", ""},
        {{"--frob"}, 2, "", "korvane: unknown option '--frob'\nUsage: korvane [OPTION]...\n"},
        {{"-x", "--help"}, 2, "", "korvane: unknown option '-x'\nUsage: korvane [OPTION]...\n"},
        {{"--demo-sign-in"},
         demo_build ? 101 : 2,
         "",
         demo_build ? "" : "korvane: unknown option '--demo-sign-in'\nUsage: korvane [OPTION]...\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        std::vector<std::string> argv = {"/usr/bin/env",
                                         "-u",
                                         "DISPLAY",
                                         "HOME=" + home().string(),
                                         "XDG_RUNTIME_DIR=" + runtime().string(),
                                         program().string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const Spawned run = spawn_and_wait(argv);
        ASSERT_TRUE(WIFEXITED(run.status));
        EXPECT_EQ(WEXITSTATUS(run.status), c.exit_code) << run.err;
        EXPECT_TRUE(run.out.starts_with(c.out_start)) << run.out;
        EXPECT_TRUE(run.err.starts_with(c.err_start)) << run.err;
        if (c.exit_code == 101) continue;
        // One answer, on one stream: the usage or the version, nothing of a start.
        EXPECT_TRUE(run.out.empty() || run.err.empty());
        EXPECT_EQ(run.err.find("X11"), std::string::npos);
    }
    const Spawned version = spawn_and_wait({program().string(), "--version"});
    EXPECT_EQ(version.out, std::string("korvane ") + build_config::kVersion + "\n");
    const Spawned help = spawn_and_wait({program().string(), "--help"});
    EXPECT_NE(help.out.find("  --background "), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find("--demo-sign-in") != std::string::npos, demo_build) << help.out;
    EXPECT_EQ(help.out.find("--demo-migration") != std::string::npos, demo_build) << help.out;
}

}  // namespace
}  // namespace korvane::gtk
