/*
 * Turns accelerator texts into Shortcut values and back. Shortcut::parse walks the text from left
 * to right, trims each token and folds it with lower, then looks it up: a token followed by "+"
 * must be found by modifier_from, the last one by key_from. The first token that breaks the
 * grammar ends the parse with an error, clipped by quoted. In the other direction, to_string
 * writes the modifiers in a fixed order and appends key_name, whose spellings for the declared
 * keys are ones that parse accepts. The lookup tables are constant, so the functions share no
 * changing state.
 */
#include "framework/shortcut.h"

#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/blank_trim.h"
#include "base/input_limits.h"

namespace korvane::fw {

namespace {

// Lower case for matching names. Every modifier and key name is short, so a longer token, which can
// match none, is not copied (a page may send megabytes): it folds to "", which matches nothing.
std::string lower(std::string_view text) {
    // The longest name in the tables, "commandorcontrol", has 16 characters. A name of more than
    // 32 added to them would never match.
    constexpr std::size_t kLongestName = 32;
    if (text.size() > kLongestName) return {};
    std::string out(text);
    // The cast to unsigned char is required: std::tolower is undefined for negative values other
    // than EOF, which a signed char gives for non-ASCII bytes.
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Expects a token already folded by lower. Several spellings share one Modifier, and "cmd" alone
// is Super while "cmdorctrl" is Control.
std::optional<Modifier> modifier_from(const std::string& token) {
    static const std::pair<const char*, Modifier> kModifiers[] = {
        {"cmdorctrl", Modifier::Control},
        {"commandorcontrol", Modifier::Control},
        {"commandorctrl", Modifier::Control},
        {"cmdorcontrol", Modifier::Control},
        {"control", Modifier::Control},
        {"ctrl", Modifier::Control},
        {"alt", Modifier::Alt},
        {"option", Modifier::Alt},
        {"shift", Modifier::Shift},
        {"super", Modifier::Super},
        {"meta", Modifier::Super},
        {"cmd", Modifier::Super},
        {"command", Modifier::Super},
    };
    for (const auto& [name, modifier] : kModifiers) {
        if (token == name) return modifier;
    }
    return std::nullopt;
}

// key_name has a table of its own for output spellings, so a new key outside the letter, digit and
// F ranges needs a row in both.
struct NamedKey {
    const char* name;  // lower case
    Key key;
};

// Names other than letters, digits and F-keys; the first name of a key is its canonical one.
constexpr NamedKey kNamedKeys[] = {
    {"space", Key::Space},
    {"enter", Key::Enter},
    {"return", Key::Enter},
    {"escape", Key::Escape},
    {"esc", Key::Escape},
    {"tab", Key::Tab},
    {"backspace", Key::Backspace},
    {"delete", Key::Delete},
    {"insert", Key::Insert},
    {"home", Key::Home},
    {"end", Key::End},
    {"pageup", Key::PageUp},
    {"pagedown", Key::PageDown},
    {"up", Key::ArrowUp},
    {"arrowup", Key::ArrowUp},
    {"down", Key::ArrowDown},
    {"arrowdown", Key::ArrowDown},
    {"left", Key::ArrowLeft},
    {"arrowleft", Key::ArrowLeft},
    {"right", Key::ArrowRight},
    {"arrowright", Key::ArrowRight},
    {"-", Key::Minus},
    {"minus", Key::Minus},
    {"=", Key::Equal},
    {"equal", Key::Equal},
    {",", Key::Comma},
    {"comma", Key::Comma},
    {".", Key::Period},
    {"period", Key::Period},
    {"/", Key::Slash},
    {"slash", Key::Slash},
    {";", Key::Semicolon},
    {"semicolon", Key::Semicolon},
    {"'", Key::Quote},
    {"quote", Key::Quote},
    {"[", Key::BracketLeft},
    {"bracketleft", Key::BracketLeft},
    {"]", Key::BracketRight},
    {"bracketright", Key::BracketRight},
    {"\\", Key::Backslash},
    {"backslash", Key::Backslash},
    {"`", Key::Backquote},
    {"backquote", Key::Backquote},
};

// Expects a lower-case token. Letters, digits and F-keys are computed as offsets, which relies on
// their enumerators staying consecutive in Key: "c" gives A + 2, that is C. What fits none of
// these shapes is searched in kNamedKeys.
std::optional<Key> key_from(const std::string& token) {
    if (token.size() == 1 && token[0] >= 'a' && token[0] <= 'z') {
        return static_cast<Key>(static_cast<int>(Key::A) + (token[0] - 'a'));
    }
    if (token.size() == 1 && token[0] >= '0' && token[0] <= '9') {
        return static_cast<Key>(static_cast<int>(Key::Digit0) + (token[0] - '0'));
    }
    // "digit5" and "key5"/"keya" are the DOM code forms some pages send.
    if (token.size() == 6 && token.rfind("digit", 0) == 0) return key_from(token.substr(5));
    if (token.size() == 4 && token.rfind("key", 0) == 0 &&
        std::isalpha(static_cast<unsigned char>(token[3]))) {
        return key_from(token.substr(3));
    }
    // A lone "f" was taken as a letter above. No name in kNamedKeys has two or three characters
    // and starts with "f", so this branch can refuse without trying the table.
    if (token.size() >= 2 && token.size() <= 3 && token[0] == 'f') {
        int number = 0;
        for (std::size_t i = 1; i < token.size(); ++i) {
            if (!std::isdigit(static_cast<unsigned char>(token[i]))) return std::nullopt;
            // For "f12" the number goes 1, then 1 * 10 + 2 = 12, and the result is F1 + 11 = F12.
            number = number * 10 + (token[i] - '0');
        }
        // Leading zeros are refused, so "f05" is no second spelling of F5. The upper bound matters
        // because Space follows F24 in Key: without it "f25" would become Space.
        if (token[1] == '0' || number < 1 || number > 24) return std::nullopt;
        return static_cast<Key>(static_cast<int>(Key::F1) + number - 1);
    }
    for (const auto& named : kNamedKeys) {
        if (token == named.name) return named.key;
    }
    return std::nullopt;
}

// Outside text in an error is clipped: a huge accelerator must not make a huge refusal.
std::string quoted(std::string_view text) {
    return "\"" + clip_quoted_input(text) + "\"";
}

}  // namespace

Result<Shortcut> Shortcut::parse(std::string_view text) {
    auto fail = [&](const std::string& why) -> Result<Shortcut> {
        return Err("invalid accelerator " + quoted(text) + ": " + why);
    };
    // Without this check a blank text would reach the loop and be reported as "missing key".
    if (trim_blanks(text).empty()) return fail("empty accelerator");

    // One token at a time, the last being the key: a text of millions of '+' never becomes a list.
    Modifiers modifiers;
    std::string_view rest = text;
    for (;;) {
        const std::size_t plus = rest.find('+');
        // With no "+" left, plus is npos and substr takes the whole remainder, so this line also
        // yields the last token.
        const std::string_view token = trim_blanks(rest.substr(0, plus));
        if (plus == std::string_view::npos) {
            if (token.empty()) return fail("missing key");
            auto key = key_from(lower(token));
            if (!key) {
                // The token is already refused here; the second lookup only picks the clearer
                // message. "Ctrl+Shift" ends on a modifier and is told that the key is missing.
                if (modifier_from(lower(token))) return fail("missing key after modifier " + quoted(token));
                return fail("unknown key " + quoted(token));
            }
            return Shortcut(modifiers, *key);
        }
        // Catches "+K" and "Ctrl++K". As "+" always separates, it can never be the key itself:
        // "Ctrl++" fails here too.
        if (token.empty()) return fail("empty token");
        auto modifier = modifier_from(lower(token));
        if (!modifier) {
            if (key_from(lower(token))) return fail("the key " + quoted(token) + " must come last");
            return fail("unknown modifier " + quoted(token));
        }
        // Compares the modifier, not its spelling, so "Ctrl+Control+K" counts as a repetition.
        if (modifiers.has(*modifier)) return fail("repeated modifier " + quoted(token));
        modifiers = modifiers.with(*modifier);
        // Each pass drops at least the "+", so the loop ends. After a trailing "+" the remainder
        // is empty and the next pass reports the missing key.
        rest = rest.substr(plus + 1);
    }
}

// Reverses the offset arithmetic of key_from and depends on the same enumerator order: Key::C is
// 3, and 'A' + 3 - 1 gives "C".
std::string key_name(Key key) {
    int value = static_cast<int>(key);
    if (key >= Key::A && key <= Key::Z)
        return std::string(1, static_cast<char>('A' + value - static_cast<int>(Key::A)));
    if (key >= Key::Digit0 && key <= Key::Digit9) {
        return std::string(1, static_cast<char>('0' + value - static_cast<int>(Key::Digit0)));
    }
    if (key >= Key::F1 && key <= Key::F24) return "F" + std::to_string(value - static_cast<int>(Key::F1) + 1);
    // Each spelling here must, once in lower case, be known to key_from; otherwise the text from
    // to_string could not be parsed again.
    static const std::pair<Key, const char*> kNames[] = {
        {Key::Space, "Space"},
        {Key::Enter, "Enter"},
        {Key::Escape, "Escape"},
        {Key::Tab, "Tab"},
        {Key::Backspace, "Backspace"},
        {Key::Delete, "Delete"},
        {Key::Insert, "Insert"},
        {Key::Home, "Home"},
        {Key::End, "End"},
        {Key::PageUp, "PageUp"},
        {Key::PageDown, "PageDown"},
        {Key::ArrowUp, "Up"},
        {Key::ArrowDown, "Down"},
        {Key::ArrowLeft, "Left"},
        {Key::ArrowRight, "Right"},
        {Key::Minus, "-"},
        {Key::Equal, "="},
        {Key::Comma, ","},
        {Key::Period, "."},
        {Key::Slash, "/"},
        {Key::Semicolon, ";"},
        {Key::Quote, "'"},
        {Key::BracketLeft, "["},
        {Key::BracketRight, "]"},
        {Key::Backslash, "\\"},
        {Key::Backquote, "`"},
    };
    for (const auto& [k, name] : kNames) {
        if (k == key) return name;
    }
    // Reached only by a value that is no declared enumerator, as the ranges and the table cover
    // all of them.
    return "?";
}

// The order comes from kOrder, not from the parsed text: "shift+ctrl+k" and "Ctrl+Shift+K" both
// give "Control+Shift+K". Without modifiers the result is the bare key name.
std::string Shortcut::to_string() const {
    std::string out;
    static const std::pair<Modifier, const char*> kOrder[] = {{Modifier::Control, "Control"},
                                                              {Modifier::Alt, "Alt"},
                                                              {Modifier::Shift, "Shift"},
                                                              {Modifier::Super, "Super"}};
    for (const auto& [modifier, name] : kOrder) {
        if (m_modifiers.has(modifier)) {
            out += name;
            out += '+';
        }
    }
    return out + key_name(m_key);
}

}  // namespace korvane::fw
