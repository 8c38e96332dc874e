// The web-process module's folder (framework/gtk/web_process_module.h): WebKit loads every module of
// it, dot files included, so after a start, and after each check before a web process starts, it
// holds the program's own module and nothing else, whatever was planted there: a stranger under the
// name the start's temporary files once had (dated in the future, or just now), a file of the
// module's size with other bytes, or a symbolic link to a copy of the module elsewhere. A sub-folder
// planted there goes from the folder that was checked, whatever its path leads to by then; the
// module's temporary goes when its write fails and, left by a start that was killed, at the next
// start; a runtime folder mounted noexec gives way to the cache folder.
#include "framework/gtk/web_process_module.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/file_size_limit.h"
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

// The names in `folder` of the kind the module's temporaries have.
std::set<std::string> temporaries_in(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const std::string& name : names_in(folder)) {
        if (name.starts_with(".web-process-module-")) names.insert(name);
    }
    return names;
}

class WebProcessModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME"}) {
            const char* old = g_getenv(name);
            m_saved_variables.emplace_back(name,
                                           old != nullptr ? std::optional<std::string>(old) : std::nullopt);
        }
        std::filesystem::create_directories(runtime());
        ::chmod(runtime().c_str(), 0700);
        g_setenv("XDG_RUNTIME_DIR", runtime().c_str(), TRUE);
    }
    void TearDown() override {
        for (const auto& [name, old] : m_saved_variables) {
            if (old) {
                g_setenv(name, old->c_str(), TRUE);
            } else {
                g_unsetenv(name);
            }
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
    // The variables a test here may change, as they were before it.
    std::vector<std::pair<const char*, std::optional<std::string>>> m_saved_variables;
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

// A sub-folder in the module's folder is removed through the descriptor of the folder that was
// checked, never through its path: here the path handed in leads to another folder, whose sub-folder
// of the same name stays, as does whatever a link inside the planted one points to.
TEST_F(WebProcessModuleTest, ASubFolderGoesFromTheCheckedFolderNotFromItsPath) {
    auto placed = place_web_process_module(kIdentifier);
    ASSERT_TRUE(placed.has_value()) << placed.error();
    const std::filesystem::path kept = m_dir.path() / "kept";
    std::filesystem::create_directories(kept / "stranger");
    write_text(kept / "stranger" / "keep.so", "someone else's");
    const std::filesystem::path linked = m_dir.path() / "linked";
    std::filesystem::create_directories(linked);
    write_text(linked / "keep", "linked");
    std::filesystem::path nested = folder() / "stranger";
    for (int depth = 0; depth < 12; ++depth)
        nested /= "deeper";
    std::filesystem::create_directories(nested);
    write_text(nested / "planted.so", "planted");
    std::filesystem::create_directory_symlink(linked, folder() / "stranger" / "link");

    WebProcessModule moved = *placed;
    moved.folder = kept;
    auto checked = check_web_process_module(moved);
    ASSERT_TRUE(checked.has_value()) << checked.error();

    EXPECT_EQ(names_in(folder()), std::set<std::string>{file().filename().string()});
    EXPECT_EQ(file_text(kept / "stranger" / "keep.so"), "someone else's");
    EXPECT_EQ(file_text(linked / "keep"), "linked");
}

// A module write that fails, in its bytes or in its rename, takes its temporary with it.
TEST_F(WebProcessModuleTest, AFailedWriteLeavesNoTemporary) {
    const struct {
        const char* what;
        std::function<void()> spoil;
        rlim_t file_size_limit;
    } cases[] = {
        {"the file system is full", [] {}, 4096},
        {"a folder stands at the module's name",
         [&] {
             std::filesystem::create_directories(file());
             write_text(file() / "inside", "x");
         },
         RLIM_INFINITY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(private_root());
        make_folders();
        c.spoil();
        {
            test::FileSizeLimit limit(c.file_size_limit);
            auto module = place_web_process_module(kIdentifier);
            ASSERT_FALSE(module.has_value());
            EXPECT_TRUE(module.error().starts_with("cannot write " + file().string() + ": "))
                << module.error();
        }
        EXPECT_EQ(temporaries_in(private_root()), std::set<std::string>{});
    }
}

// A start that was killed while it wrote the module left its temporary in the private folder: the
// next start removes it, unless another start is writing its own just now (it holds the private
// folder's lock meanwhile). Names that are not the module's temporaries, links and folders stay.
TEST_F(WebProcessModuleTest, TheNextStartRemovesATemporaryThatAKilledStartLeft) {
    const std::string abandoned = ".web-process-module-0123456789abcdef0123456789abcdef";
    const std::filesystem::path elsewhere = m_dir.path() / "elsewhere";
    const std::set<std::string> strangers = {".web-process-module-0123",
                                             ".web-process-module-0123456789ABCDEF0123456789ABCDEF",
                                             ".web-process-module-0123456789abcdef0123456789abcdee",
                                             ".web-process-module-0123456789abcdef0123456789abcded"};
    for (const bool another_start_writes : {false, true}) {
        SCOPED_TRACE(another_start_writes ? "while another start writes" : "alone");
        std::filesystem::remove_all(private_root());
        make_folders();
        write_text(private_root() / abandoned, std::string(100 * 1024, 'm'));
        write_text(elsewhere, "elsewhere");
        write_text(private_root() / ".web-process-module-0123", "not ours");
        write_text(private_root() / ".web-process-module-0123456789ABCDEF0123456789ABCDEF", "not ours");
        std::filesystem::create_symlink(
            elsewhere, private_root() / ".web-process-module-0123456789abcdef0123456789abcdee");
        std::filesystem::create_directory(private_root() /
                                          ".web-process-module-0123456789abcdef0123456789abcded");
        std::optional<int> writer;
        if (another_start_writes) {
            writer = ::open(private_root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_EQ(::flock(*writer, LOCK_SH), 0);
        }

        auto module = place_web_process_module(kIdentifier);
        if (writer) ::close(*writer);
        ASSERT_TRUE(module.has_value()) << module.error();

        std::set<std::string> left = strangers;
        if (another_start_writes) left.insert(abandoned);
        EXPECT_EQ(temporaries_in(private_root()), left);
        EXPECT_EQ(file_text(elsewhere), "elsewhere");
        EXPECT_TRUE(file_text(file()) == carried());
    }
}

// A runtime folder mounted noexec cannot hold a module that a web process loads: the module goes to
// the cache folder, as it does without a runtime folder; when that is noexec too, the start stops.
// Mounted in a mount namespace of this test's own, which needs the right to mount.
TEST_F(WebProcessModuleTest, ANoexecRuntimeFolderGivesWayToTheCacheFolder) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "this process may not mount file systems of its own: " << std::strerror(errno);
    const std::filesystem::path cache = m_dir.path() / "cache";
    std::filesystem::create_directories(cache);
    g_setenv("XDG_CACHE_HOME", cache.c_str(), TRUE);
    const auto mount_noexec = [](const std::filesystem::path& where) {
        ASSERT_EQ(::mount("tmpfs", where.c_str(), "tmpfs", MS_NOEXEC | MS_NOSUID | MS_NODEV, "mode=0700"), 0)
            << std::strerror(errno);
    };
    const auto unmount = [](const std::filesystem::path& where) { ::umount2(where.c_str(), MNT_DETACH); };
    const std::filesystem::path cache_folder =
        cache / kIdentifier / ("web-process-" + carried_web_process_module_hash());

    mount_noexec(runtime());
    auto module = place_web_process_module(kIdentifier);
    ASSERT_TRUE(module.has_value()) << module.error();
    EXPECT_EQ(module->root, cache / kIdentifier);
    EXPECT_EQ(module->folder, cache_folder);
    EXPECT_TRUE(file_text(module->file) == carried());
    EXPECT_EQ(names_in(runtime()), std::set<std::string>{});
    EXPECT_TRUE(check_web_process_module(*module).has_value());

    std::filesystem::remove_all(cache / kIdentifier);
    mount_noexec(cache);
    auto refused = place_web_process_module(kIdentifier);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), cache_folder.string() + " is on a file system that runs no programs (noexec)");
    unmount(cache);
    unmount(runtime());
}

}  // namespace
}  // namespace module_folder_test
}  // namespace korvane::gtk
