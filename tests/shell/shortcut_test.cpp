// The global shortcuts: the accelerator texts, registration at start, the setters with their
// rollbacks and Chinese answers, the file, and what a press does.
#include <gtest/gtest.h>

#include "base/input_limits.h"
#include "popover_fixture.h"
#include "shell/global_shortcuts.h"
#include "shell/popovers.h"
#include "shell/shortcut_commands.h"

namespace korvane::shell {
namespace {

using testing::service_page;

// Kept as raw bits so that a table row can join them with `|`, as in kCtrl | kShift.
constexpr uint8_t kCtrl = static_cast<uint8_t>(fw::Modifier::Control);
constexpr uint8_t kAlt = static_cast<uint8_t>(fw::Modifier::Alt);
constexpr uint8_t kShift = static_cast<uint8_t>(fw::Modifier::Shift);

// Turns a bit mask and a key into the value the parser should give. A mask of 0 stands for no
// modifier at all, as in the row for the bare text "K".
fw::Shortcut shortcut(uint8_t modifiers, fw::Key key) {
    return fw::Shortcut(fw::Modifiers(modifiers), key);
}

// Each row compares the whole parsed shortcut, so an extra modifier fails as surely as a wrong
// key. The last rows show what the parser disregards: "shift+cmdorctrl+k" and "Ctrl + Shift + k"
// both give the value of "CmdOrCtrl+Shift+K", so letter case, the order of modifiers and blanks
// around the plus do not matter.
TEST(Accelerator, ReadsThePagesTextsAndOtherSpellingsOfThem) {
    static const struct {
        const char* text;
        uint8_t modifiers;
        fw::Key key;
    } cases[] = {
        {"CmdOrCtrl+Shift+K", kCtrl | kShift, fw::Key::K},
        {"CmdOrCtrl+Alt+Shift+F12", kCtrl | kAlt | kShift, fw::Key::F12},
        {"Alt+Space", kAlt, fw::Key::Space},
        {"CmdOrCtrl+1", kCtrl, fw::Key::Digit1},
        {"Shift+F1", kShift, fw::Key::F1},
        {"CmdOrCtrl+Enter", kCtrl, fw::Key::Enter},
        {"CmdOrCtrl+Escape", kCtrl, fw::Key::Escape},
        {"CmdOrCtrl+Tab", kCtrl, fw::Key::Tab},
        {"CmdOrCtrl+Backspace", kCtrl, fw::Key::Backspace},
        {"CmdOrCtrl+Delete", kCtrl, fw::Key::Delete},
        {"Alt+Up", kAlt, fw::Key::ArrowUp},
        {"Alt+Down", kAlt, fw::Key::ArrowDown},
        {"Alt+Left", kAlt, fw::Key::ArrowLeft},
        {"Alt+Right", kAlt, fw::Key::ArrowRight},
        {"CmdOrCtrl+-", kCtrl, fw::Key::Minus},
        {"CmdOrCtrl+=", kCtrl, fw::Key::Equal},
        {"CmdOrCtrl+,", kCtrl, fw::Key::Comma},
        {"CmdOrCtrl+.", kCtrl, fw::Key::Period},
        {"CmdOrCtrl+/", kCtrl, fw::Key::Slash},
        // The native side does not insist on the pages' form.
        {"shift+cmdorctrl+k", kCtrl | kShift, fw::Key::K},
        {"Ctrl + Shift + k", kCtrl | kShift, fw::Key::K},
        {"CommandOrControl+Option+f9", kCtrl | kAlt, fw::Key::F9},
        {"K", 0, fw::Key::K},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Result<fw::Shortcut> parsed = parse_accelerator(c.text);
        // An assertion that ends the test, because the next line dereferences the result.
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(*parsed, shortcut(c.modifiers, c.key));
    }
}

// The messages are compared in full. Each quotes the whole input first and then gives the reason,
// which names the offending part where there is one: "Hyper+K" ends in unknown modifier "Hyper".
// F0 and F25 are refused as unknown keys, while F1, F9 and F12 are read in the table above.
TEST(Accelerator, RefusesWhatIsNotAShortcut) {
    static const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"", "invalid accelerator \"\": empty accelerator"},
        {"CmdOrCtrl+", "invalid accelerator \"CmdOrCtrl+\": empty part"},
        {"CmdOrCtrl+Shift", "invalid accelerator \"CmdOrCtrl+Shift\": missing key"},
        {"CmdOrCtrl+Foo", "invalid accelerator \"CmdOrCtrl+Foo\": unknown key \"Foo\""},
        {"Hyper+K", "invalid accelerator \"Hyper+K\": unknown modifier \"Hyper\""},
        {"CmdOrCtrl+K+J", "invalid accelerator \"CmdOrCtrl+K+J\": more than one key"},
        {"Shift+Shift+K", "invalid accelerator \"Shift+Shift+K\": repeated modifier \"Shift\""},
        {"CmdOrCtrl+F25", "invalid accelerator \"CmdOrCtrl+F25\": unknown key \"F25\""},
        {"CmdOrCtrl+F0", "invalid accelerator \"CmdOrCtrl+F0\": unknown key \"F0\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Result<fw::Shortcut> parsed = parse_accelerator(c.text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), c.error);
    }
}

// Parses each text and formats the result, which must give the same text again. The longest one,
// "CmdOrCtrl+Alt+Shift+F12", fixes the order in which modifiers are written. The parse result is
// dereferenced without a check, so a text added here must be one the parser accepts.
TEST(Accelerator, WritesThePagesFormAndReadsItBack) {
    for (const char* text : {"CmdOrCtrl+Shift+K", "CmdOrCtrl+Alt+Shift+F12", "Alt+Space", "CmdOrCtrl+/",
                             "Shift+Up", "CmdOrCtrl+0", "Alt+Escape", "CmdOrCtrl+Enter"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(format_accelerator(*parse_accelerator(text)), text);
    }
    // A text in another spelling comes back normalised: the modifiers change places, ctrl becomes
    // CmdOrCtrl, and the alias return becomes Enter.
    EXPECT_EQ(format_accelerator(*parse_accelerator("shift+ctrl+return")), "CmdOrCtrl+Shift+Enter");
    // Outside what the pages can write.
    EXPECT_EQ(format_accelerator(shortcut(static_cast<uint8_t>(fw::Modifier::Super), fw::Key::K)),
              std::nullopt);
    // Control alone can be written, so it is the key Home that leaves this shortcut without a
    // text. The formatter then answers nullopt rather than a partial text.
    EXPECT_EQ(format_accelerator(shortcut(kCtrl, fw::Key::Home)), std::nullopt);
}

// The second argument has three states: no result at all, a successful step and a failed one. The
// first two leave "E" as it is; a failure "F" is joined on after a semicolon, so the original
// error stays in front.
TEST(Accelerator, RollbackTextsAreAppendedOnlyForFailedSteps) {
    EXPECT_EQ(append_rollback_error("E", std::nullopt), "E");
    EXPECT_EQ(append_rollback_error("E", Result<void>{}), "E");
    EXPECT_EQ(append_rollback_error("E", Result<void>(Err("F"))), "E; 快捷键恢复失败: F");
}

// The getters take DesktopState as a declared parameter: without it the framework's text answers.
TEST(ShortcutCommands, GettersWithoutTheDesktopStateAnswerThatItIsNotManaged) {
    commands::CommandTable table;
    register_shortcut_commands(table);
    commands::Dispatcher dispatcher(std::move(table));
    // Nothing is managed on this builder, unlike in the fixture, and that absence is what the
    // getters run into. The window "main" is built in the set-up hook because the calls below are
    // made in its name.
    fw::Builder builder;
    builder.invoke_handler(dispatcher.invoke_handler()).setup([](fw::App& app) -> Result<void> {
        TRY(fw::WindowBuilder(app, "main", fw::WebviewUrl::external(service_page())).build());
        return {};
    });
    auto harness = headless::HeadlessApp::start(std::move(builder));
    ASSERT_TRUE(harness.has_value()) << harness.error();
    // The loop variable is a std::string and not a const char*, because the expected text is put
    // together from literals with `+`.
    for (const std::string command : {"get_quick_add_shortcut", "get_tray_shortcut"}) {
        EXPECT_EQ((*harness)->call("main", std::nullopt, command).error_text(),
                  "state not managed for field `state` on command `" + command +
                      "`. You must call `.manage()` before using this command");
    }
    (*harness)->stop();
}

// Sends the shortcut commands from a service page in the window "main" and compares three places
// that must agree: the combinations grabbed in the backend, the slots read through the getters,
// and the settings file. set() and get() both speak for "main", so each test that uses them calls
// open_main() first.
class ShortcutTest : public testing::PopoverTest {
protected:
    headless::Answer set(const std::string& command, const std::string& args) {
        return call("main", service_page(), command, args);
    }
    // A failed call is recorded as a test failure and then answered with the text "failed". That
    // differs from null, so a broken getter cannot pass for an empty slot. An ASSERT macro is not
    // possible here because the method returns a value.
    Json get(const std::string& command) {
        headless::Answer answer = call("main", service_page(), command);
        EXPECT_TRUE(answer.ok()) << answer.error_text();
        return answer.ok() ? answer.value() : Json("failed");
    }
    std::vector<fw::Shortcut> grabbed() { return backend().grabbed_shortcuts(); }
    // Fills the slots and the grabs from the settings file, so a test that stores shortcuts has to
    // call write_settings() before it.
    void register_from_file() {
        on_loop([&] { register_persisted_shortcuts(app()); });
    }
    // Separate from the set-up so that the tests of the start can register shortcuts before a main
    // window exists. A failed assertion in here leaves only this helper, not the test that called
    // it.
    void open_main() {
        ASSERT_TRUE(
            fw::WindowBuilder(app(), "main", fw::WebviewUrl::external(service_page())).build().has_value());
    }
    // Parsed values, so the grabs can be compared whichever way the text was spelled:
    // "CmdOrCtrl+Shift+K" and "shift+ctrl+k" are both this shortcut.
    const fw::Shortcut ctrl_shift_k = shortcut(kCtrl | kShift, fw::Key::K);
    const fw::Shortcut alt_t = shortcut(kAlt, fw::Key::T);
};

TEST_F(ShortcutTest, StartRegistersTheStoredTextsAndSkipsBadOnes) {
    DesktopSettings stored;
    stored.quick_add_shortcut = "shift+cmdorctrl+k";
    stored.tray_shortcut = "Alt+T";
    write_settings(stored);
    register_from_file();
    // The comparison of vectors also fixes the order: the quick-add shortcut is grabbed before the
    // tray one.
    EXPECT_EQ(grabbed(), (std::vector<fw::Shortcut>{ctrl_shift_k, alt_t}));
    open_main();
    // The slot keeps the text as the file spells it, not the form format_accelerator() would
    // write.
    EXPECT_EQ(get("get_quick_add_shortcut"), Json("shift+cmdorctrl+k"));
    EXPECT_EQ(get("get_tray_shortcut"), Json("Alt+T"));
}

// Both slots are filled before they are poisoned, so null here means that the slot cannot be read,
// not that it was empty.
TEST_F(ShortcutTest, GettersAnswerNullForAPoisonedSlot) {
    open_main();
    ASSERT_TRUE(set("set_quick_add_shortcut", R"({"shortcut":"CmdOrCtrl+Shift+K"})").ok());
    ASSERT_TRUE(set("set_tray_shortcut", R"({"shortcut":"Alt+T"})").ok());
    testing::poison(shell_state().quick_add_shortcut);
    testing::poison(shell_state().tray_shortcut);
    EXPECT_EQ(get("get_quick_add_shortcut"), Json());
    EXPECT_EQ(get("get_tray_shortcut"), Json());
}

TEST_F(ShortcutTest, StartReportsUnparsableAndTakenTextsAndLeavesTheirSlotsEmpty) {
    DesktopSettings stored;
    stored.quick_add_shortcut = "CmdOrCtrl+Nope";
    stored.tray_shortcut = "Alt+T";
    write_settings(stored);
    // "Alt+T" parses, but the backend now refuses to grab it. The two stored texts thus fail at
    // different steps, one at parsing and one at registration, and each leaves a diagnostic line
    // of its own.
    backend().set_shortcut_taken(alt_t, true);
    ScopedDiagCapture diagnostics;
    register_from_file();
    ASSERT_EQ(diagnostics.lines().size(), 2u);
    EXPECT_EQ(diagnostics.lines()[0],
              "持久化快捷键解析失败，已忽略: invalid accelerator \"CmdOrCtrl+Nope\": unknown key \"Nope\"");
    // rfind() with position 0 can match only at the very start, so a result of 0 means that the
    // line begins with this text. What follows the prefix is left open.
    EXPECT_EQ(diagnostics.lines()[1].rfind("启动注册快捷键失败: ", 0), 0u);
    EXPECT_TRUE(grabbed().empty());
    open_main();
    // The getters answer from the slots and not from the file, which still holds both texts at
    // this point.
    EXPECT_EQ(get("get_quick_add_shortcut"), Json());
    EXPECT_EQ(get("get_tray_shortcut"), Json());
    // The file keeps the texts until a setter rewrites it.
    EXPECT_EQ(load_desktop_settings(app()), stored);
}

TEST_F(ShortcutTest, WithoutStoredShortcutsNothingIsRegisteredAndPressesDoNothing) {
    register_from_file();
    EXPECT_TRUE(grabbed().empty());
    open_main();
    EXPECT_EQ(get("get_quick_add_shortcut"), Json());
    // The handler is called directly, past the backend, since no grab exists that could deliver
    // the press.
    on_loop([&] { on_global_shortcut(app(), ctrl_shift_k); });
    EXPECT_FALSE(backend().window("quick-add").has_value());
}

TEST_F(ShortcutTest, SettingRegistersSavesAndAnswersNull) {
    open_main();
    headless::Answer answer = set("set_quick_add_shortcut", R"({"shortcut":"CmdOrCtrl+Shift+K"})");
    ASSERT_TRUE(answer.ok()) << answer.error_text();
    // The raw JSON text of the answer, so success is an explicit null.
    EXPECT_EQ(answer.result, "null");
    EXPECT_EQ(grabbed(), std::vector<fw::Shortcut>{ctrl_shift_k});
    EXPECT_EQ(get("get_quick_add_shortcut"), Json("CmdOrCtrl+Shift+K"));
    EXPECT_EQ(load_desktop_settings(app()).quick_add_shortcut, "CmdOrCtrl+Shift+K");

    // Replacing unregisters the old one after the new one is in place.
    ASSERT_TRUE(set("set_quick_add_shortcut", R"({"shortcut":"Alt+T"})").ok());
    EXPECT_EQ(grabbed(), std::vector<fw::Shortcut>{alt_t});
    EXPECT_EQ(load_desktop_settings(app()).quick_add_shortcut, "Alt+T");

    // Null removes it and writes null.
    ASSERT_TRUE(set("set_quick_add_shortcut", R"({"shortcut":null})").ok());
    EXPECT_TRUE(grabbed().empty());
    EXPECT_EQ(get("get_quick_add_shortcut"), Json());
    // Searches the raw text of the file, because the key has to stay there with a null and not
    // just be missing.
    EXPECT_NE(settings_text().find("\"quick_add_shortcut\": null"), std::string::npos);
}

TEST_F(ShortcutTest, SameShortcutWrittenDifferentlyOnlyChangesTheSlot) {
    open_main();
    ASSERT_TRUE(set("set_quick_add_shortcut", R"({"shortcut":"CmdOrCtrl+Shift+K"})").ok());
    const std::string file_before = settings_text();
    backend().clear_records();
    ASSERT_TRUE(set("set_quick_add_shortcut", R"({"shortcut":"shift+ctrl+k"})").ok());
    EXPECT_EQ(get("get_quick_add_shortcut"), Json("shift+ctrl+k"));
    // The file still says "CmdOrCtrl+Shift+K" while the getter already answers "shift+ctrl+k".
    // Both texts parse to one shortcut, so the setter has nothing to save, and slot and file may
    // differ in spelling until a later save.
    EXPECT_EQ(settings_text(), file_before);
    EXPECT_EQ(grabbed(), std::vector<fw::Shortcut>{ctrl_shift_k});
}

TEST_F(ShortcutTest, RemovingWhenNoneIsSetWritesNothing) {
    open_main();
    // A missing argument counts as null, so both calls ask for a removal. With no shortcut to
    // remove, neither creates the settings file.
    ASSERT_TRUE(set("set_tray_shortcut", "{}").ok());
    ASSERT_TRUE(set("set_tray_shortcut", R"({"shortcut":null})").ok());
    EXPECT_FALSE(std::filesystem::exists(settings_path()));
}

// A valid shortcut is in force first, so that there is something to lose. The rows fail at
// different steps: decoding the argument (the number 5), parsing, and grabbing. After each of them
// the grabs, the slot and the file must still agree on the old shortcut. The empty text is an
// error, unlike null, which removes.
TEST_F(ShortcutTest, RefusalsLeaveTheOldShortcutInForce) {
    open_main();
    ASSERT_TRUE(set("set_quick_add_shortcut", R"({"shortcut":"CmdOrCtrl+Shift+K"})").ok());
    backend().set_shortcut_taken(alt_t, true);
    static const struct {
        const char* name;
        const char* args;
        const char* error_prefix;
    } cases[] = {
        {"empty text is parsed, not a removal", R"({"shortcut":""})",
         "快捷键解析失败: invalid accelerator \"\": empty accelerator"},
        {"unparsable text", R"({"shortcut":"CmdOrCtrl+Nope"})", "快捷键解析失败: invalid accelerator"},
        {"combination held by another program", R"({"shortcut":"Alt+T"})", "快捷键注册失败: "},
        {"not a text", R"({"shortcut":5})", "invalid args `shortcut` for command `set_quick_add_shortcut`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        headless::Answer answer = set("set_quick_add_shortcut", c.args);
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error_text().rfind(c.error_prefix, 0), 0u) << answer.error_text();
        EXPECT_EQ(grabbed(), std::vector<fw::Shortcut>{ctrl_shift_k});
        EXPECT_EQ(get("get_quick_add_shortcut"), Json("CmdOrCtrl+Shift+K"));
        EXPECT_EQ(load_desktop_settings(app()).quick_add_shortcut, "CmdOrCtrl+Shift+K");
    }
}

TEST_F(ShortcutTest, HugeTextIsRefusedWithItsQuotesClipped) {
    open_main();
    const std::string huge(1 << 20, 'a');
    // Each quoted part is clipped on its own. In the quote of the whole text "Ctrl+" uses up 5
    // characters, which leaves kMaxQuotedInput - 5 letters before the ellipsis; the key is quoted
    // without that prefix and keeps the full kMaxQuotedInput. The answer therefore stays short for
    // an input of more than a million letters.
    const std::string clipped = std::string(kMaxQuotedInput, 'a') + "\u2026";
    // The first raw literal stops after `Ctrl+` inside the JSON text, and the second supplies the
    // closing quote and brace.
    headless::Answer answer = set("set_quick_add_shortcut", R"({"shortcut":"Ctrl+)" + huge + R"("})");
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error_text(), "快捷键解析失败: invalid accelerator \"Ctrl+" +
                                       std::string(kMaxQuotedInput - 5, 'a') + "\u2026\": unknown key \"" +
                                       clipped + "\"");
}

TEST_F(ShortcutTest, FailedUnregisterRollsTheNewShortcutBack) {
    open_main();
    ASSERT_TRUE(set("set_quick_add_shortcut", R"({"shortcut":"CmdOrCtrl+Shift+K"})").ok());
    // The trailing 1 makes only one unregistration fail. That is the one of the old shortcut; the
    // rollback then unregisters the new Alt+T with success, so the answer has no rollback text and
    // the old shortcut is the only one grabbed.
    backend().fail(headless::Op::ShortcutUnregister, "grab held", std::nullopt, 1);
    headless::Answer answer = set("set_quick_add_shortcut", R"({"shortcut":"Alt+T"})");
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error_text(), "快捷键注销失败: grab held");
    EXPECT_EQ(grabbed(), std::vector<fw::Shortcut>{ctrl_shift_k});

    // Without a count the rollback's own unregistration fails too. Its error, complete with its
    // prefix, is appended to the first, which is why the same words appear twice in the answer.
    backend().fail(headless::Op::ShortcutUnregister, "grab held");
    answer = set("set_quick_add_shortcut", R"({"shortcut":"Alt+T"})");
    EXPECT_EQ(answer.error_text(), "快捷键注销失败: grab held; 快捷键恢复失败: 快捷键注销失败: grab held");
    EXPECT_EQ(get("get_quick_add_shortcut"), Json("CmdOrCtrl+Shift+K"));
}

TEST_F(ShortcutTest, FailedSaveRestoresTheOldRegistration) {
    open_main();
    ASSERT_TRUE(set("set_quick_add_shortcut", R"({"shortcut":"CmdOrCtrl+Shift+K"})").ok());
    const std::string file_before = settings_text();
    // A folder where the file should be: the replacement of the file fails.
    std::filesystem::remove(settings_path());
    // The file has to be removed first, since a directory cannot be created under a name that a
    // file holds.
    std::filesystem::create_directory(settings_path());
    headless::Answer answer = set("set_quick_add_shortcut", R"({"shortcut":"Alt+T"})");
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error_text().rfind("写入设置失败: ", 0), 0u) << answer.error_text();
    // No rollback text means that each step of going back succeeded; the grabs and the slot below
    // confirm it.
    EXPECT_EQ(answer.error_text().find("快捷键恢复失败"), std::string::npos);
    EXPECT_EQ(grabbed(), std::vector<fw::Shortcut>{ctrl_shift_k});
    EXPECT_EQ(get("get_quick_add_shortcut"), Json("CmdOrCtrl+Shift+K"));
}

// A setter saves the slots, not a merge with the file. "Alt+T" was stored but could not be grabbed
// at the start, so its slot is empty, and setting the other shortcut overwrites the stored text
// with null.
TEST_F(ShortcutTest, SettingOneKindRewritesBothKeysFromTheSlots) {
    DesktopSettings stored;
    stored.tray_shortcut = "Alt+T";
    write_settings(stored);
    backend().set_shortcut_taken(alt_t, true);
    register_from_file();  // the tray text does not register: its slot stays empty
    open_main();
    ASSERT_TRUE(set("set_quick_add_shortcut", R"({"shortcut":"CmdOrCtrl+Shift+K"})").ok());
    const DesktopSettings saved = load_desktop_settings(app());
    EXPECT_EQ(saved.quick_add_shortcut, "CmdOrCtrl+Shift+K");
    EXPECT_EQ(saved.tray_shortcut, std::nullopt);
}

// Press, release, press, press gives shown, unchanged, hidden, shown. If a release counted as
// well, one stroke of the keys would show the window and hide it again at once. The window is
// fetched anew for each check, to see its state after the last event.
TEST_F(ShortcutTest, QuickAddPressShowsThenHidesTheFocusedWindow) {
    open_main();
    ASSERT_TRUE(set("set_quick_add_shortcut", R"({"shortcut":"CmdOrCtrl+Shift+K"})").ok());
    ASSERT_TRUE(backend().trigger_shortcut(ctrl_shift_k, fw::ShortcutState::Pressed));
    ASSERT_TRUE(backend().window("quick-add").has_value());
    EXPECT_TRUE(backend().window("quick-add")->visible);
    // Releases are dropped.
    ASSERT_TRUE(backend().trigger_shortcut(ctrl_shift_k, fw::ShortcutState::Released));
    EXPECT_TRUE(backend().window("quick-add")->visible);
    ASSERT_TRUE(backend().trigger_shortcut(ctrl_shift_k, fw::ShortcutState::Pressed));
    EXPECT_FALSE(backend().window("quick-add")->visible);
    ASSERT_TRUE(backend().trigger_shortcut(ctrl_shift_k, fw::ShortcutState::Pressed));
    EXPECT_TRUE(backend().window("quick-add")->visible);
}

TEST_F(ShortcutTest, TrayPressTogglesThePanelFromTheKeyboardAndQuickAddWinsATie) {
    open_main();
    ASSERT_TRUE(set("set_tray_shortcut", R"({"shortcut":"Alt+T"})").ok());
    // Capturing begins after the setter, so the single line expected below belongs to the press
    // alone.
    ScopedDiagCapture diagnostics;
    ASSERT_TRUE(backend().trigger_shortcut(alt_t, fw::ShortcutState::Pressed));
    ASSERT_TRUE(backend().window("tray").has_value());
    EXPECT_TRUE(backend().window("tray")->visible);
    ASSERT_EQ(diagnostics.lines().size(), 1u);
    EXPECT_EQ(diagnostics.lines()[0].rfind("[tray] from_keyboard=true", 0), 0u);

    // Both slots naming one shortcut: the press is the quick-add shortcut's only.
    ASSERT_TRUE(shell_state()
                    .quick_add_shortcut.with_lock([](std::optional<std::string>& slot) { slot = "alt+t"; })
                    .has_value());
    // The slot was written directly, without a second grab of Alt+T, so the handler is called
    // directly as well. The slot says "alt+t" and still matches, so it is the parsed shortcuts
    // that are compared. The panel remains visible, as the press was not passed on to toggle it.
    on_loop([&] { on_global_shortcut(app(), alt_t); });
    EXPECT_TRUE(backend().window("quick-add").has_value());
    EXPECT_TRUE(backend().window("tray")->visible);
}

}  // namespace
}  // namespace korvane::shell
