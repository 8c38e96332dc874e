// The web-process module's folder (framework/gtk/web_process_module.h): WebKit loads every module of
// it, dot files included, so after a start, and after each check before a web process starts, it
// holds the program's own module and nothing else, whatever was planted there: a stranger under the
// name the start's temporary files once had (dated in the future, or just now), a file of the
// module's size with other bytes, or a symbolic link to a copy of the module elsewhere.
#include "framework/gtk/web_process_module.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "support/temp_folder.h"

namespace korvane::gtk {
// Named: the tests of this folder are compiled as one unit.
namespace module_folder_test {
namespace {

constexpr const char* kIdentifier = "net.korvane.module-test";

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::set<std::string> names_in(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

class WebProcessModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* old = g_getenv("XDG_RUNTIME_DIR")) m_old_runtime = old;
        std::filesystem::create_directories(runtime());
        ::chmod(runtime().c_str(), 0700);
        g_setenv("XDG_RUNTIME_DIR", runtime().c_str(), TRUE);
    }
    void TearDown() override {
        if (m_old_runtime) {
            g_setenv("XDG_RUNTIME_DIR", m_old_runtime->c_str(), TRUE);
        } else {
            g_unsetenv("XDG_RUNTIME_DIR");
        }
    }

    std::filesystem::path runtime() const { return m_dir.path() / "run"; }
    std::filesystem::path private_root() const { return runtime() / kIdentifier; }
    std::filesystem::path folder() const {
        return private_root() / ("web-process-" + carried_web_process_module_hash());
    }
    std::filesystem::path file() const {
        return folder() / ("korvane-web-process-" + carried_web_process_module_hash() + ".so");
    }
    // The folders as a start leaves them, without the module.
    void make_folders() const {
        std::filesystem::create_directories(folder());
        ::chmod(private_root().c_str(), 0700);
        ::chmod(folder().c_str(), 0700);
    }
    std::string carried() const {
        const auto bytes = carried_web_process_module();
        return std::string(bytes.begin(), bytes.end());
    }

    test::TempFolder m_dir{"korvane-module"};
    std::optional<std::string> m_old_runtime;
};

TEST_F(WebProcessModuleTest, TheFolderHoldsTheProgramsModuleAndNothingElse) {
    const std::filesystem::path elsewhere = m_dir.path() / "copy.so";
    const struct {
        const char* what;
        std::function<void()> plant;
    } cases[] = {
        {"nothing", [] {}},
        {"a dot file named as a module being written, dated 2030",
         [&] {
             write_text(folder() / ".write-zz.so", "planted");
             const timespec times[2] = {{1893456000, 0}, {1893456000, 0}};  // 2030-01-01
             ASSERT_EQ(::utimensat(AT_FDCWD, (folder() / ".write-zz.so").c_str(), times, 0), 0);
         }},
        {"a dot file named as a module being written, just now",
         [&] { write_text(folder() / ".write-0123456789abcdef", "planted"); }},
        {"a file of the module's size with other bytes",
         [&] {
             std::string other = carried();
             other[other.size() / 2] ^= 0x5A;
             std::filesystem::remove(file());
             write_text(file(), other);
             ::chmod(file().c_str(), 0500);
         }},
        {"a symbolic link to a copy of the module",
         [&] {
             write_text(elsewhere, carried());
             ::chmod(elsewhere.c_str(), 0500);
             std::filesystem::remove(file());
             std::filesystem::create_symlink(elsewhere, file());
         }},
    };
    // At the start, and in the check before each web process, of a folder that holds the module.
    for (const bool at_start : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (at_start ? ", at the start" : ", before a web process"));
            std::filesystem::remove_all(private_root());
            std::filesystem::remove(elsewhere);
            std::optional<WebProcessModule> placed;
            if (!at_start) {
                auto module = place_web_process_module(kIdentifier);
                ASSERT_TRUE(module.has_value()) << module.error();
                placed = *module;
            } else {
                make_folders();
            }
            c.plant();
            if (at_start) {
                auto module = place_web_process_module(kIdentifier);
                ASSERT_TRUE(module.has_value()) << module.error();
                EXPECT_EQ(module->file, file());
            } else {
                auto checked = check_web_process_module(*placed);
                ASSERT_TRUE(checked.has_value()) << checked.error();
            }
            EXPECT_EQ(names_in(folder()), std::set<std::string>{file().filename().string()});
            EXPECT_FALSE(std::filesystem::is_symlink(file()));
            EXPECT_TRUE(file_text(file()) == carried());
            // The temporary file of the start went nowhere else either.
            EXPECT_EQ(names_in(private_root()), std::set<std::string>{folder().filename().string()});
            if (std::filesystem::exists(elsewhere)) {
                EXPECT_TRUE(file_text(elsewhere) == carried());
            }
        }
    }
}

}  // namespace
}  // namespace module_folder_test
}  // namespace korvane::gtk
