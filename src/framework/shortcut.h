// Shortcut: a global keyboard shortcut as a value (a set of modifiers and one key), with the parser of
// accelerator texts. Two shortcuts are equal when modifiers and key are equal; texts are never
// compared. Values; any thread.
//
// Grammar: tokens joined by "+", modifiers first, exactly one key last; tokens are matched without
// regard to case and may be surrounded by blanks.
//   modifiers: CmdOrCtrl, CommandOrControl, CommandOrCtrl, CmdOrControl, Control, Ctrl (Control on
//              this platform), Alt, Option, Shift, Super, Meta, Cmd, Command (Super)
//   keys: A-Z, 0-9, F1-F24, Space, Enter/Return, Escape/Esc, Tab, Backspace, Delete, Insert, Home,
//         End, PageUp, PageDown, Up/ArrowUp, Down/ArrowDown, Left/ArrowLeft, Right/ArrowRight,
//         and the characters "-", "=", ",", ".", "/", ";", "'", "[", "]", "\", "`" (also by name:
//         Minus, Equal, Comma, Period, Slash, Semicolon, Quote, BracketLeft, BracketRight, Backslash,
//         Backquote). "Plus" names the "=" key's shifted glyph and is not accepted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace korvane::fw {

enum class Modifier : uint8_t { Control = 1, Alt = 2, Shift = 4, Super = 8 };

class Modifiers {
public:
    constexpr Modifiers() = default;
    constexpr explicit Modifiers(uint8_t bits) : m_bits(bits) {}
    constexpr bool has(Modifier m) const { return (m_bits & static_cast<uint8_t>(m)) != 0; }
    constexpr Modifiers with(Modifier m) const { return Modifiers(m_bits | static_cast<uint8_t>(m)); }
    constexpr bool empty() const { return m_bits == 0; }
    constexpr uint8_t bits() const { return m_bits; }
    friend constexpr bool operator==(Modifiers, Modifiers) = default;

private:
    uint8_t m_bits = 0;
};

// Keys by what is printed on a US layout; the backend maps them to its key codes.
enum class Key : uint16_t {
    A = 1,
    B,
    C,
    D,
    E,
    F,
    G,
    H,
    I,
    J,
    K,
    L,
    M,
    N,
    O,
    P,
    Q,
    R,
    S,
    T,
    U,
    V,
    W,
    X,
    Y,
    Z,
    Digit0,
    Digit1,
    Digit2,
    Digit3,
    Digit4,
    Digit5,
    Digit6,
    Digit7,
    Digit8,
    Digit9,
    F1,
    F2,
    F3,
    F4,
    F5,
    F6,
    F7,
    F8,
    F9,
    F10,
    F11,
    F12,
    F13,
    F14,
    F15,
    F16,
    F17,
    F18,
    F19,
    F20,
    F21,
    F22,
    F23,
    F24,
    Space,
    Enter,
    Escape,
    Tab,
    Backspace,
    Delete,
    Insert,
    Home,
    End,
    PageUp,
    PageDown,
    ArrowUp,
    ArrowDown,
    ArrowLeft,
    ArrowRight,
    Minus,
    Equal,
    Comma,
    Period,
    Slash,
    Semicolon,
    Quote,
    BracketLeft,
    BracketRight,
    Backslash,
    Backquote,
};

enum class ShortcutState { Pressed, Released };

class Shortcut {
public:
    Shortcut(Modifiers modifiers, Key key) : m_modifiers(modifiers), m_key(key) {}

    // Parses an accelerator text (grammar above). Errors name the offending token, for example
    // "invalid accelerator \"Ctrl+Foo\": unknown key \"Foo\"".
    static Result<Shortcut> parse(std::string_view text);

    Modifiers modifiers() const { return m_modifiers; }
    Key key() const { return m_key; }
    // Canonical text: modifiers in the order Control, Alt, Shift, Super, then the key ("Control+Shift+K").
    std::string to_string() const;
    // A stable number for hashing and ordering.
    uint32_t id() const {
        return (static_cast<uint32_t>(m_modifiers.bits()) << 16) | static_cast<uint16_t>(m_key);
    }

    friend bool operator==(const Shortcut&, const Shortcut&) = default;

private:
    Modifiers m_modifiers;
    Key m_key;
};

std::string key_name(Key key);

}  // namespace korvane::fw
