/*
 * Checks how desktop settings are decoded from JSON, encoded back and kept on disk. Loading never
 * reports an error: a missing, unreadable or malformed file gives the defaults. Saving therefore
 * has to protect what it replaces, so it writes a numbered temporary sibling, renames it over the
 * target, and first puts aside a copy of any old text that does not decode. The file tests share
 * one counter for the temporary names and list the folder after a save to show that nothing is
 * left behind.
 */
#include "shell/settings_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "base/diagnostics.h"
#include "desktop/service_environment.h"
#include "support/file_size_limit.h"
#include "support/temp_folder.h"

namespace korvane::shell {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder and counter. The "config" folder is not created here, so a first
// save has to make it.
class SettingsFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = m_folder.emplace("korvane-settings").path();
        m_path = m_dir / "config" / "desktop-settings.json";
    }
    void TearDown() override { m_folder.reset(); }

    // Replaces any earlier content. Binary mode and the explicit length keep the bytes exactly as
    // given, which the copies are later compared against.
    void write_text(const fs::path& path, std::string_view text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // A file that cannot be opened reads as an empty string, so this cannot tell a missing file
    // from an empty one; the tests list the folder for that.
    std::string read_text(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream buffer;
        buffer << in.rdbuf();
        return buffer.str();
    }
    // The order of directory iteration is unspecified. Compare this list directly only when one
    // entry is expected, and use sorted_entries for more.
    std::vector<std::string> folder_entries() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_path.parent_path())) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }
    std::vector<std::string> sorted_entries() {
        std::vector<std::string> names = folder_entries();
        std::sort(names.begin(), names.end());
        return names;
    }
    // Has to match the temporary name that save builds from the process id and the counter. The
    // number is the counter's value before that save: the first save uses 0, the second 1.
    std::string sibling_name(uint64_t n) {
        return "desktop-settings.json." + std::to_string(::getpid()) + "." + std::to_string(n) + ".tmp";
    }

    std::optional<test::TempFolder> m_folder;
    fs::path m_dir;
    fs::path m_path;
    std::atomic<uint64_t> m_counter{0};
};

// Each field differs from its default and several are awkward on purpose: a negative and a
// fractional coordinate, a zero height, and a shortcut with a quote, a backslash, two control
// bytes and a non-ASCII character. Encoding and decoding must carry all of them.
DesktopSettings full_settings() {
    DesktopSettings settings;
    settings.tray_visible = false;
    settings.app_offline = true;
    settings.environment = desktop::EnvironmentConfig{"development", "http://localhost:3000"};
    settings.quick_add_shortcut = "CmdOrCtrl+Shift+Space";
    settings.tray_shortcut = "Alt+\"K\"\\\x01\x7f 中";
    settings.main_window = fw::LogicalRect{-1920, 100.5, 1280, 0};
    return settings;
}

TEST(SettingsDecoding, BadTextsReadAsFailures) {
    // The table sets the decoder's strictness. A known key must have the right type and may appear
    // once, and nothing but JSON whitespace may surround the value. Unknown keys are skipped
    // whatever they hold, even when repeated, and a key in a different case counts as unknown.
    static const struct {
        const char* name;
        // A std::string, so that a text can contain a NUL byte. Those rows give the length
        // themselves: 30 is 22 characters of JSON, the NUL and 7 characters after it. Without the
        // length the text would end at the NUL and decode.
        std::string text;
        bool decodes;
    } cases[] = {
        {"empty object", "{}", true},
        {"surrounding whitespace", " \t\r\n{}\n ", true},
        {"empty text", "", false},
        {"byte-order mark", "\xEF\xBB\xBF{}", false},
        {"null", "null", false},
        {"a string", "\"x\"", false},
        {"trailing comma", R"({"tray_visible":true,})", false},
        {"comment", "{} // note", false},
        {"text after the value", "{} {}", false},
        {"NUL and text after the value", std::string("{\"tray_visible\":false}\0garbage", 30), false},
        {"NUL after the value", std::string("{}\0", 3), false},
        {"form feed is not whitespace", "\f{}", false},
        {"invalid UTF-8 in a string", "{\"quick_add_shortcut\":\"\xC3\x28\"}", false},
        {"null tray flag", R"({"tray_visible":null,"quick_add_shortcut":"Ctrl+K"})", false},
        {"string tray flag", R"({"tray_visible":"false"})", false},
        {"number offline flag", R"({"app_offline":0})", false},
        {"repeated shortcut", R"({"tray_shortcut":"A","tray_shortcut":"B"})", false},
        {"shortcut number", R"({"tray_shortcut":1})", false},
        {"rect without height", R"({"main_window":{"x":1,"y":2,"width":3}})", false},
        {"rect with string x", R"({"main_window":{"x":"1","y":2,"width":3,"height":4}})", false},
        {"rect with null y", R"({"main_window":{"x":1,"y":null,"width":3,"height":4}})", false},
        {"rect repeats x", R"({"main_window":{"x":1,"x":1,"y":2,"width":3,"height":4}})", false},
        {"rect out of range", R"({"main_window":{"x":1e400,"y":2,"width":3,"height":4}})", false},
        {"rect array of three", R"({"main_window":[1,2,3]})", false},
        {"rect array of five", R"({"main_window":[1,2,3,4,5]})", false},
        {"environment missing localUrl", R"({"environment":{"environment":"p"}})", false},
        {"environment repeated", R"({"environment":null,"environment":null})", false},
        {"seven elements", "[true,false,null,null,null,null,null]", false},
        {"array with null flag", "[null]", false},
        {"unknown member with any value", R"({"other":{"a":[1,{"b":null}],"a":2},"other":1})", true},
        {"case differs from a key", R"({"Tray_Visible":"x"})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_desktop_settings(c.text).has_value(), c.decodes);
    }
}

// A record may also be written as an array, with its values in the order in which the encoder
// writes the members.
TEST(SettingsDecoding, ReadsObjectAndArrayForms) {
    Result<DesktopSettings> hidden = decode_desktop_settings(R"({"tray_visible":false,"x":{"y":[1,[2]]}})");
    ASSERT_TRUE(hidden.has_value());
    DesktopSettings expected;
    expected.tray_visible = false;
    EXPECT_EQ(*hidden, expected);

    // Trailing elements may be left out of the outer array and keep their defaults. The nested
    // rect is stricter: the table above refuses one with three elements.
    Result<DesktopSettings> array = decode_desktop_settings("[false]");
    ASSERT_TRUE(array.has_value());
    EXPECT_EQ(*array, expected);

    // The forms can be mixed: here the environment is an array and the rect an object, with its
    // members in another order and one unknown member to skip.
    Result<DesktopSettings> full = decode_desktop_settings(
        R"([false,true,["development","http://localhost:3000"],"CmdOrCtrl+Shift+Space",null,)"
        R"({"height":0,"width":1280,"y":100.5,"x":-1920,"extra":true}])");
    ASSERT_TRUE(full.has_value());
    DesktopSettings want = full_settings();
    // The fifth element of the array is null, which leaves the tray shortcut unset.
    want.tray_shortcut.reset();
    EXPECT_EQ(*full, want);

    Result<DesktopSettings> rect_array = decode_desktop_settings(R"({"main_window":[0,0,1920,1080]})");
    ASSERT_TRUE(rect_array.has_value());
    // In array form the order is x, y, width, height.
    EXPECT_EQ(rect_array->main_window, (fw::LogicalRect{0, 0, 1920, 1080}));

    // Deep nesting in a skipped member is fine.
    const std::string deep = R"({"skip":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    // The skipped value is nested 100000 levels deep. A decoder that recursed once per level would
    // risk running out of stack here.
    EXPECT_TRUE(decode_desktop_settings(deep).has_value());
}

TEST(SettingsEncoding, DefaultRecordIsEightIndentedLines) {
    // Unset optional members are written as null and not left out, and there is no newline after
    // the closing brace.
    EXPECT_EQ(encode_desktop_settings({}),
              "{\n"
              "  \"tray_visible\": true,\n"
              "  \"app_offline\": false,\n"
              "  \"environment\": null,\n"
              "  \"quick_add_shortcut\": null,\n"
              "  \"tray_shortcut\": null,\n"
              "  \"main_window\": null\n"
              "}");
}

TEST(SettingsEncoding, NestedRecordsEscapesAndNumbers) {
    // Of the two control bytes only 0x01 is escaped; 0x7f and the non-ASCII character are written
    // as they are. Whole numbers keep a decimal part, so -1920 becomes -1920.0.
    EXPECT_EQ(encode_desktop_settings(full_settings()),
              "{\n"
              "  \"tray_visible\": false,\n"
              "  \"app_offline\": true,\n"
              "  \"environment\": {\n"
              "    \"environment\": \"development\",\n"
              "    \"localUrl\": \"http://localhost:3000\"\n"
              "  },\n"
              "  \"quick_add_shortcut\": \"CmdOrCtrl+Shift+Space\",\n"
              "  \"tray_shortcut\": \"Alt+\\\"K\\\"\\\\\\u0001\x7f 中\",\n"
              "  \"main_window\": {\n"
              "    \"x\": -1920.0,\n"
              "    \"y\": 100.5,\n"
              "    \"width\": 1280.0,\n"
              "    \"height\": 0.0\n"
              "  }\n"
              "}");
    Result<DesktopSettings> back = decode_desktop_settings(encode_desktop_settings(full_settings()));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, full_settings());

    DesktopSettings odd;
    // JSON has no infinity, so the width is written as null. The 0.1 must come out in its short
    // form and not as a long run of digits.
    odd.main_window = fw::LogicalRect{0.1, 1e-7, std::numeric_limits<double>::infinity(), 3};
    const std::string text = encode_desktop_settings(odd);
    EXPECT_NE(text.find("\"x\": 0.1,"), std::string::npos);
    EXPECT_NE(text.find("\"width\": null,"), std::string::npos);
    // A value that is not finite is refused on the way back, as any null coordinate is.
    EXPECT_FALSE(decode_desktop_settings(text).has_value());
}

TEST_F(SettingsFileTest, MissingUnreadableOrBadFilesReadAsDefaults) {
    // nullopt stands for a settings folder that could not be determined.
    EXPECT_EQ(load_desktop_settings_from(std::nullopt), DesktopSettings{});
    EXPECT_EQ(load_desktop_settings_from(m_path), DesktopSettings{});

    write_text(m_path, "{\"tray_visible\":");
    EXPECT_EQ(load_desktop_settings_from(m_path), DesktopSettings{});

    // The broken file from the step before has to go first, or no folder could be made under its
    // name.
    fs::remove(m_path);
    fs::create_directories(m_path);  // a folder where the file should be
    EXPECT_EQ(load_desktop_settings_from(m_path), DesktopSettings{});
}

TEST_F(SettingsFileTest, SaveReplacesTheFileAndLeavesNoSibling) {
    ASSERT_TRUE(save_desktop_settings_to(m_path, full_settings(), m_counter).has_value());
    EXPECT_EQ(load_desktop_settings_from(m_path), full_settings());
    // The file holds exactly the encoded text, with nothing added by save.
    EXPECT_EQ(read_text(m_path), encode_desktop_settings(full_settings()));
    EXPECT_EQ(m_counter.load(), 1u);

    // The second save goes over an existing file that decodes, so it is replaced without a copy
    // being put aside.
    ASSERT_TRUE(save_desktop_settings_to(m_path, DesktopSettings{}, m_counter).has_value());
    EXPECT_EQ(load_desktop_settings_from(m_path), DesktopSettings{});
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"desktop-settings.json"});
    EXPECT_EQ(m_counter.load(), 2u);
}

TEST_F(SettingsFileTest, SaveWithoutFolderOrWithBlockedFolderReportsIt) {
    Result<void> no_path = save_desktop_settings_to(std::nullopt, {}, m_counter);
    ASSERT_FALSE(no_path.has_value());
    EXPECT_EQ(no_path.error(), "无法定位配置目录");

    // A plain file stands where the parent folder is needed, so creating the folder fails.
    write_text(m_dir / "blocker", "x");
    Result<void> blocked =
        save_desktop_settings_to(m_dir / "blocker" / "desktop-settings.json", {}, m_counter);
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().rfind("创建配置目录失败: ", 0), 0u) << blocked.error();
    // The counter moves only once the folder exists.
    EXPECT_EQ(m_counter.load(), 0u);
}

TEST_F(SettingsFileTest, StaleSiblingFailsOneSaveAndIsRemoved) {
    ASSERT_TRUE(save_desktop_settings_to(m_path, full_settings(), m_counter).has_value());
    // One save has been made, so the next temporary name carries number 1. Putting a file there
    // first makes that save collide.
    write_text(m_path.parent_path() / sibling_name(1), "left by a process that died mid-save");

    // An existing temporary file is never written over: the save fails, yet the stale file is
    // removed. The settings file is untouched, because the rename was never reached.
    Result<void> collided = save_desktop_settings_to(m_path, DesktopSettings{}, m_counter);
    ASSERT_FALSE(collided.has_value());
    EXPECT_EQ(collided.error().rfind("写入设置失败: ", 0), 0u) << collided.error();
    EXPECT_EQ(read_text(m_path), encode_desktop_settings(full_settings()));
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"desktop-settings.json"});

    // The counter moved on even though that save failed, and the next save goes through.
    EXPECT_TRUE(save_desktop_settings_to(m_path, DesktopSettings{}, m_counter).has_value());
    // Three attempts, three numbers: the failed one used up its number, so a leftover file can
    // block one save at most.
    EXPECT_EQ(m_counter.load(), 3u);
    EXPECT_EQ(load_desktop_settings_from(m_path), DesktopSettings{});
}

TEST_F(SettingsFileTest, WriteThatFailsMidwayKeepsTheOldFileWhole) {
    // The first file decodes, so the save under the limit makes no copy and it is the temporary
    // file that gets cut.
    ASSERT_TRUE(save_desktop_settings_to(m_path, {}, m_counter).has_value());
    const std::string old_text = read_text(m_path);

    // Let the file-size limit cut the temporary file after a few bytes: write() then fails with EFBIG
    // part-way through the text.
    Result<void> cut = [&] {
        // The limit lives only inside the lambda and is lifted once the result has been returned.
        // Sixteen bytes are fewer than the encoded settings need, so the write breaks off
        // part-way.
        const test::FileSizeLimit limit(16);
        return save_desktop_settings_to(m_path, full_settings(), m_counter);
    }();

    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().rfind("写入设置失败: ", 0), 0u) << cut.error();
    // The new text goes to the temporary file first, so a broken write never touches the old one.
    // The half-written sibling has to be gone as well.
    EXPECT_EQ(read_text(m_path), old_text);
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"desktop-settings.json"});
}

// A hand-written file with a typo reads as the defaults, without a word; the save that follows (the
// main window's place, a shortcut) must not lose what the user typed.
constexpr std::string_view kTypo = "{\n  \"quick_add_shortcut\": \"CmdOrCtrl+Shift+K\",\n}\n";

TEST_F(SettingsFileTest, SaveOverAFileWithATypoKeepsItBesideTheNewOne) {
    write_text(m_path, kTypo);
    DesktopSettings settings = load_desktop_settings_from(m_path);
    EXPECT_EQ(settings, DesktopSettings{});
    settings.main_window = fw::LogicalRect{10, 20, 800, 600};

    // Starts after the load, so the one line expected below comes from the save.
    ScopedDiagCapture diagnostics;
    ASSERT_TRUE(save_desktop_settings_to(m_path, settings, m_counter).has_value());
    EXPECT_EQ(load_desktop_settings_from(m_path), settings);
    const fs::path kept = m_path.parent_path() / "desktop-settings.json.unreadable";
    EXPECT_EQ(read_text(kept), kTypo);
    EXPECT_EQ(sorted_entries(),
              (std::vector<std::string>{"desktop-settings.json", "desktop-settings.json.unreadable"}));
    // The user is told where the old text went: the single line has to contain the full path of
    // the copy.
    ASSERT_EQ(diagnostics.lines().size(), 1u);
    EXPECT_NE(diagnostics.lines()[0].find(kept.string()), std::string::npos) << diagnostics.lines()[0];

    // The file reads now: later saves keep nothing more.
    ASSERT_TRUE(save_desktop_settings_to(m_path, DesktopSettings{}, m_counter).has_value());
    EXPECT_EQ(sorted_entries(),
              (std::vector<std::string>{"desktop-settings.json", "desktop-settings.json.unreadable"}));
    EXPECT_EQ(read_text(kept), kTypo);
    // Still one line, so the second save reported nothing.
    EXPECT_EQ(diagnostics.lines().size(), 1u);
}

TEST_F(SettingsFileTest, KeptCopiesAreNeverOverwrittenAndNeverRepeated) {
    const fs::path folder = m_path.parent_path();
    // The rows share one folder and build on each other, so their order matters. Row one takes the
    // plain name and row two gets ".2"; rows three and four repeat those texts and find them
    // already kept; row five then gets ".3". A file holding only whitespace counts as empty.
    static const struct {
        const char* file;      // the settings file's text before the save
        const char* new_copy;  // the name its copy gets, or "" when none is made
    } cases[] = {
        {"{\"tray_visible\": null}", "desktop-settings.json.unreadable"},
        {"[1, 2, 3]", "desktop-settings.json.unreadable.2"},
        // The same text as a copy made earlier is kept already.
        {"{\"tray_visible\": null}", ""},
        {"[1, 2, 3]", ""},
        {"\xef\xbb\xbf{}", "desktop-settings.json.unreadable.3"},
        // An empty file, and one that reads: nothing typed to lose.
        {"", ""},
        {" \n\t", ""},
        {"{\"tray_visible\": false}", ""},
    };
    std::map<std::string, std::string> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Each save leaves a file that decodes, so the row's text has to be written again before
        // the next one.
        write_text(m_path, c.file);
        ASSERT_TRUE(save_desktop_settings_to(m_path, DesktopSettings{}, m_counter).has_value());
        if (*c.new_copy != '\0') expected[c.new_copy] = c.file;
        std::map<std::string, std::string> copies;
        for (const std::string& name : folder_entries()) {
            if (name != "desktop-settings.json") copies[name] = read_text(folder / name);
        }
        // Comparing names and contents of all copies made so far catches an overwritten copy as
        // well as one too many.
        EXPECT_EQ(copies, expected);
        EXPECT_EQ(read_text(m_path), encode_desktop_settings(DesktopSettings{}));
    }
}

TEST_F(SettingsFileTest, AFileThatCannotBeKeptIsNotReplaced) {
    const fs::path folder = m_path.parent_path();
    write_text(m_path, kTypo);

    // The copy cannot be written (a full disk, played by the file-size limit).
    Result<void> cut = [&] {
        // Eight bytes are fewer than the mistyped text has, so it is already the copy that fails.
        // The save must stop there, since going on would destroy the only complete version of that
        // text.
        const test::FileSizeLimit limit(8);
        return save_desktop_settings_to(m_path, full_settings(), m_counter);
    }();
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().rfind("写入设置失败: ", 0), 0u) << cut.error();
    EXPECT_EQ(read_text(m_path), kTypo);
    // The partly written copy is removed too; left in place, it would occupy a name with a cut-off
    // text.
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"desktop-settings.json"});
    // The temporary names stay numbered by save.
    EXPECT_EQ(m_counter.load(), 1u);

    // Every name for a copy is taken by other texts: none is overwritten, and the file stays.
    write_text(folder / "desktop-settings.json.unreadable", "first");
    // Together with the plain name this fills 100 names, the numbers 2 to 100. None of the
    // contents equals the mistyped text, so no existing file can pass for its copy.
    for (int n = 2; n <= 100; ++n)
        write_text(folder / ("desktop-settings.json.unreadable." + std::to_string(n)), std::to_string(n));
    Result<void> full = save_desktop_settings_to(m_path, full_settings(), m_counter);
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().rfind("写入设置失败: ", 0), 0u) << full.error();
    EXPECT_EQ(read_text(m_path), kTypo);
    EXPECT_EQ(read_text(folder / "desktop-settings.json.unreadable"), "first");
    EXPECT_EQ(read_text(folder / "desktop-settings.json.unreadable.100"), "100");
    // The settings file and the 100 copies: no name beyond 100 was tried and no temporary file was
    // left.
    EXPECT_EQ(folder_entries().size(), 101u);
}

TEST_F(SettingsFileTest, RenameOntoAFolderFailsAndRemovesTheSibling) {
    // The target is a folder with something in it, so a file cannot be renamed over it. By then
    // the temporary file has been written, and the listing below shows that it is removed again.
    fs::create_directories(m_path / "occupied");
    Result<void> refused = save_desktop_settings_to(m_path, {}, m_counter);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().rfind("写入设置失败: ", 0), 0u) << refused.error();
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"desktop-settings.json"});
    EXPECT_TRUE(fs::is_directory(m_path));
}

}  // namespace
}  // namespace korvane::shell
