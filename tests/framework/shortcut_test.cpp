// Accelerator texts: what parses to which shortcut, what is refused, and value equality.
#include <gtest/gtest.h>

#include "base/input_limits.h"
#include "framework/shortcut.h"

namespace korvane::fw {
namespace {

// The canonical text always lists the modifiers as Control, Alt, Shift, whatever order they came
// in, and folds aliases: CmdOrCtrl becomes Control, ArrowLeft becomes Left. A plus sign only
// separates tokens, so "Ctrl++" does not name a plus key and is refused.
TEST(Shortcut, ParsesTheAcceleratorGrammar) {
    static const struct {
        const char* text;
        const char* canonical;  // empty: refused
    } cases[] = {
        {"CmdOrCtrl+Shift+K", "Control+Shift+K"},
        {"CommandOrControl+Alt+Space", "Control+Alt+Space"},
        {"ctrl + alt + 5", "Control+Alt+5"},
        {"Super+F12", "Super+F12"},
        {"Alt+F24", "Alt+F24"},
        {"Shift+-", "Shift+-"},
        {"Ctrl+=", "Control+="},
        {"Ctrl+,", "Control+,"},
        {"Ctrl+.", "Control+."},
        {"Ctrl+/", "Control+/"},
        {"Alt+Enter", "Alt+Enter"},
        {"Alt+Escape", "Alt+Escape"},
        {"Alt+Tab", "Alt+Tab"},
        {"Alt+Backspace", "Alt+Backspace"},
        {"Alt+Delete", "Alt+Delete"},
        {"Alt+Up", "Alt+Up"},
        {"Alt+ArrowLeft", "Alt+Left"},
        {"Shift+Alt+CmdOrCtrl+Q", "Control+Alt+Shift+Q"},  // order of modifiers does not matter
        {"K", "K"},                                        // no modifier: the grammar allows it
        {"", ""},
        {"Ctrl+", ""},
        {"Ctrl+Shift", ""},
        {"Ctrl+Ctrl+K", ""},
        {"K+Ctrl", ""},
        {"Ctrl+F25", ""},
        {"Ctrl+F0", ""},
        {"Ctrl+Foo", ""},
        {"Hyper+K", ""},
        {"Ctrl++", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = Shortcut::parse(c.text);
        // The pointer is wrapped in a string so that its content is tested, not its address.
        if (std::string(c.canonical).empty()) {
            ASSERT_FALSE(parsed.has_value());
            // rfind from position 0 can match only at the very start, so this checks the prefix
            // with the quoted input and leaves the reason after it open.
            EXPECT_EQ(parsed.error().rfind(std::string("invalid accelerator \"") + c.text + "\": ", 0), 0u)
                << parsed.error();
        } else {
            ASSERT_TRUE(parsed.has_value()) << parsed.error();
            EXPECT_EQ(parsed->to_string(), c.canonical);
            EXPECT_EQ(*Shortcut::parse(parsed->to_string()), *parsed);  // the canonical text reads back
        }
    }
}

TEST(Shortcut, HugeTextsAreRefusedWithTheirQuotesClipped) {
    // The input is 1,048,576 characters long, but an error may quote only the first
    // kMaxQuotedInput of them, followed by an ellipsis.
    const std::string clipped_pluses = std::string(kMaxQuotedInput, '+') + "\u2026";
    // Each quote is clipped on its own. The quote of the whole text spends five characters on
    // "Ctrl+" and so shows five fewer k's than the quote of the key, which starts counting afresh.
    const std::string clipped_key = std::string(kMaxQuotedInput, 'k') + "\u2026";
    static const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {std::string(1 << 20, '+'), "invalid accelerator \"" + clipped_pluses + "\": empty token"},
        {"Ctrl+" + std::string(1 << 20, 'k'), "invalid accelerator \"Ctrl+" +
                                                  std::string(kMaxQuotedInput - 5, 'k') +
                                                  "\u2026\": unknown key \"" + clipped_key + "\""},
    };
    for (const auto& c : cases) {
        Result<Shortcut> parsed = Shortcut::parse(c.text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), c.error);
    }
}

// Alias, letter case and modifier order are all gone after parsing, so two different texts compare
// equal; one more modifier or another key makes the shortcuts differ.
TEST(Shortcut, EqualityIsModifiersAndKeyNotText) {
    EXPECT_EQ(*Shortcut::parse("CmdOrCtrl+Shift+K"), *Shortcut::parse("shift+control+k"));
    EXPECT_NE(*Shortcut::parse("Ctrl+K"), *Shortcut::parse("Ctrl+Shift+K"));
    EXPECT_NE(*Shortcut::parse("Ctrl+K"), *Shortcut::parse("Ctrl+L"));
    EXPECT_EQ(Shortcut::parse("Ctrl+Foo").error(), "invalid accelerator \"Ctrl+Foo\": unknown key \"Foo\"");
}

}  // namespace
}  // namespace korvane::fw
