/*
 * Parses and writes accelerator texts, registers and releases the shortcuts with the framework,
 * and turns a press into showing or hiding the quick-add window or toggling the tray. A change
 * goes from set_global_shortcut, which parses the old and the new text, to
 * replace_global_shortcut, which swaps the registration and saves the file; the slot is written
 * last. Start-up takes a shorter path: file, parse, register, slot. A press is matched against the
 * slots' texts, parsed afresh each time, so a registered shortcut whose text is in neither slot
 * has no effect.
 */
#include "shell/global_shortcuts.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "base/diagnostics.h"
#include "base/input_limits.h"
#include "desktop/missing_state.h"
#include "desktop/window_labels.h"
#include "framework/app.h"
#include "shell/main_window.h"
#include "shell/popovers.h"
#include "shell/settings_file.h"
#include "shell/shell_state.h"
#include "shell/startup_gate.h"

namespace korvane::shell {

namespace {

constexpr const char* kParseFailed = "快捷键解析失败: ";
constexpr const char* kRegisterFailed = "快捷键注册失败: ";
constexpr const char* kUnregisterFailed = "快捷键注销失败: ";
// Begins with a semicolon because append_rollback_error joins it to the message of the failure
// that came first.
constexpr const char* kRollbackFailed = "; 快捷键恢复失败: ";

// One accepted spelling of a key. Two entries may share a key ("Enter" and "Return"); key_named
// takes either, while format_accelerator stops at the first, so the order of the table decides
// which spelling is written.
struct NamedKey {
    std::string_view name;
    fw::Key key;
};

// The named keys of the pages' set, with the spellings a hand-written text may use.
constexpr std::array<NamedKey, 17> kNamedKeys = {{
    {"Space", fw::Key::Space},
    {"Enter", fw::Key::Enter},
    {"Return", fw::Key::Enter},
    {"Escape", fw::Key::Escape},
    {"Esc", fw::Key::Escape},
    {"Tab", fw::Key::Tab},
    {"Backspace", fw::Key::Backspace},
    {"Delete", fw::Key::Delete},
    {"Up", fw::Key::ArrowUp},
    {"Down", fw::Key::ArrowDown},
    {"Left", fw::Key::ArrowLeft},
    {"Right", fw::Key::ArrowRight},
    {"-", fw::Key::Minus},
    {"=", fw::Key::Equal},
    {",", fw::Key::Comma},
    {".", fw::Key::Period},
    {"/", fw::Key::Slash},
}};

// Several spellings give the same modifier, so "Ctrl+CmdOrCtrl+K" names Control twice and is
// refused as a repeated modifier.
constexpr std::array<std::pair<std::string_view, fw::Modifier>, 9> kModifierNames = {{
    {"CmdOrCtrl", fw::Modifier::Control},
    {"CommandOrControl", fw::Modifier::Control},
    {"CmdOrControl", fw::Modifier::Control},
    {"CommandOrCtrl", fw::Modifier::Control},
    {"Ctrl", fw::Modifier::Control},
    {"Control", fw::Modifier::Control},
    {"Alt", fw::Modifier::Alt},
    {"Option", fw::Modifier::Alt},
    {"Shift", fw::Modifier::Shift},
}};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    // The size test comes first because std::equal with three iterators would read past the end of
    // a shorter `b`. The casts keep std::tolower defined for bytes above 127, which may be
    // negative as char.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Removes spaces only; a tab stays in the part and makes it unknown. A part of nothing but spaces
// becomes empty, which parse_accelerator refuses.
std::string_view trim(std::string_view token) {
    while (!token.empty() && token.front() == ' ')
        token.remove_prefix(1);
    while (!token.empty() && token.back() == ' ')
        token.remove_suffix(1);
    return token;
}

std::optional<fw::Modifier> modifier_named(std::string_view token) {
    for (const auto& [name, modifier] : kModifierNames) {
        if (equals_ignoring_case(token, name)) return modifier;
    }
    return std::nullopt;
}

std::optional<fw::Key> key_named(std::string_view token) {
    // A single letter or digit is computed from its distance to the first of its row, so the Key
    // enumerators must run without gaps: "k" becomes 'K' - 'A' = 10, the key ten after A. Other
    // single characters, such as "/", fall through to the table.
    if (token.size() == 1) {
        const unsigned char c = static_cast<unsigned char>(token[0]);
        if (std::isalpha(c) != 0) {
            return static_cast<fw::Key>(static_cast<int>(fw::Key::A) + (std::toupper(c) - 'A'));
        }
        if (std::isdigit(c) != 0) return static_cast<fw::Key>(static_cast<int>(fw::Key::Digit0) + (c - '0'));
    }
    // "F" and one or two digits; the platform knows F1 to F24.
    if ((token.size() == 2 || token.size() == 3) && (token[0] == 'F' || token[0] == 'f') &&
        std::all_of(token.begin() + 1, token.end(),
                    [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        // At most two digits get here, so std::stoi can neither overflow nor fail. "F12" gives 12
        // and the key eleven after F1; "F0" and "F25" are no keys.
        const int number = std::stoi(std::string(token.substr(1)));
        if (number >= 1 && number <= 24)
            return static_cast<fw::Key>(static_cast<int>(fw::Key::F1) + number - 1);
        return std::nullopt;
    }
    for (const NamedKey& named : kNamedKeys) {
        if (equals_ignoring_case(token, named.name)) return named.key;
    }
    return std::nullopt;
}

// The page's text and its parts are clipped: a huge text must not make a huge refusal.
std::string parse_error(std::string_view text, std::string_view reason) {
    return "invalid accelerator \"" + clip_quoted_input(text) + "\": " + std::string(reason);
}

std::string quoted_part(std::string_view token) {
    return "\"" + clip_quoted_input(token) + "\"";
}

// Returns the guarded slot itself, not its text, so each caller takes the lock for its own read or
// write.
Guarded<std::optional<std::string>>& slot_of(ShellState& state, ShortcutKind kind) {
    return kind == ShortcutKind::QuickAdd ? state.quick_add_shortcut : state.tray_shortcut;
}

// The slot's text; none for an empty slot, an unusable lock or a missing state (a press then
// matches nothing).
std::optional<std::string> read_slot(const fw::App& app, ShortcutKind kind) {
    ShellState* state = desktop::state_if_registered<ShellState>(app);
    if (state == nullptr) return std::nullopt;
    return current_shortcut_text(*state, kind);
}

// Compares parsed shortcuts, not texts, so a slot holding "shift+ctrl+k" matches a press of
// Ctrl+Shift+K. An absent text or one that does not parse matches nothing.
bool matches(const std::optional<std::string>& text, const fw::Shortcut& pressed) {
    if (!text) return false;
    Result<fw::Shortcut> parsed = parse_accelerator(*text);
    return parsed.has_value() && *parsed == pressed;
}

}  // namespace

// Reads from left to right: a part followed by "+" must be a modifier, and the part after the last
// "+" must be the key. "CmdOrCtrl+Shift+K" adds Control, then Shift, then finds no further "+" and
// returns with K.
Result<fw::Shortcut> parse_accelerator(std::string_view text) {
    // Tested apart from the loop so that a blank text is reported as empty as a whole, not as
    // having an empty part.
    if (trim(text).empty()) return Err(parse_error(text, "empty accelerator"));
    fw::Modifiers modifiers;
    std::string_view rest = text;
    while (true) {
        const std::size_t plus = rest.find('+');
        // In the last part `plus` is npos, and substr(0, npos) takes all that is left.
        const std::string_view token = trim(rest.substr(0, plus));
        // Catches "+K", "Ctrl++K" and "Ctrl+" alike. The plus sign is therefore only a separator
        // and cannot be named as a key.
        if (token.empty()) return Err(parse_error(text, "empty part"));
        if (plus == std::string_view::npos) {
            // Asked before key_named so that "Ctrl+Shift" is reported as lacking a key and not as
            // having an unknown key "Shift".
            if (modifier_named(token)) return Err(parse_error(text, "missing key"));
            std::optional<fw::Key> key = key_named(token);
            if (!key) return Err(parse_error(text, "unknown key " + quoted_part(token)));
            return fw::Shortcut(modifiers, *key);
        }
        std::optional<fw::Modifier> modifier = modifier_named(token);
        if (!modifier) {
            // A key ahead of a "+" gets its own message, which "A+B" and "K+Ctrl" both receive:
            // modifiers must come before the key.
            if (key_named(token)) return Err(parse_error(text, "more than one key"));
            return Err(parse_error(text, "unknown modifier " + quoted_part(token)));
        }
        if (modifiers.has(*modifier))
            return Err(parse_error(text, "repeated modifier " + quoted_part(token)));
        modifiers = modifiers.with(*modifier);
        // `plus` is a real position here, since the npos case has returned. After a trailing "+"
        // the rest is empty, and the next round refuses it.
        rest = rest.substr(plus + 1);
    }
}

// The inverse of parse_accelerator: a text it returns parses back to an equal shortcut. Modifiers
// are written in a fixed order, so equal shortcuts give equal texts.
std::optional<std::string> format_accelerator(const fw::Shortcut& shortcut) {
    const fw::Modifiers modifiers = shortcut.modifiers();
    if (modifiers.has(fw::Modifier::Super)) return std::nullopt;
    std::string text;
    if (modifiers.has(fw::Modifier::Control)) text += "CmdOrCtrl+";
    if (modifiers.has(fw::Modifier::Alt)) text += "Alt+";
    if (modifiers.has(fw::Modifier::Shift)) text += "Shift+";

    const int key = static_cast<int>(shortcut.key());
    // These range tests rest on the same gapless rows of enumerators as key_named: the key ten
    // after A is written as 'A' + 10, "K", and the key eleven after F1 as "F12".
    if (key >= static_cast<int>(fw::Key::A) && key <= static_cast<int>(fw::Key::Z)) {
        return text + static_cast<char>('A' + key - static_cast<int>(fw::Key::A));
    }
    if (key >= static_cast<int>(fw::Key::Digit0) && key <= static_cast<int>(fw::Key::Digit9)) {
        return text + static_cast<char>('0' + key - static_cast<int>(fw::Key::Digit0));
    }
    if (key >= static_cast<int>(fw::Key::F1) && key <= static_cast<int>(fw::Key::F24)) {
        return text + "F" + std::to_string(key - static_cast<int>(fw::Key::F1) + 1);
    }
    // The first spelling of each named key is the pages' own.
    for (const NamedKey& named : kNamedKeys) {
        if (named.key == shortcut.key()) return text + std::string(named.name);
    }
    return std::nullopt;
}

// Puts the page's Chinese prefix before the framework's error. The start-up path calls the
// framework directly instead, because its message goes to the diagnostics stream.
Result<void> register_global_shortcut(const fw::App& app, const fw::Shortcut& shortcut) {
    Result<void> registered = app.register_shortcut(shortcut);
    if (!registered) return Err(kRegisterFailed + registered.error());
    return {};
}

Result<void> unregister_global_shortcut(const fw::App& app, const fw::Shortcut& shortcut) {
    Result<void> unregistered = app.unregister_shortcut(shortcut);
    if (!unregistered) return Err(kUnregisterFailed + unregistered.error());
    return {};
}

// No rollback value means that none was tried, and a successful one adds nothing. With error "A"
// and a rollback that failed with "B", the answer is "A; 快捷键恢复失败: B". Calls can be chained, one
// for each rollback step.
std::string append_rollback_error(std::string error, const std::optional<Result<void>>& rollback) {
    if (!rollback || rollback->has_value()) return error;
    return error + kRollbackFailed + rollback->error();
}

// The slot is filled only after the registration succeeded, with the text as it stands in the file
// and not in the form format_accelerator would write.
void register_shortcut(const fw::App& app, const std::string& text, ShortcutKind kind) {
    Result<fw::Shortcut> shortcut = parse_accelerator(text);
    if (!shortcut) {
        diag_line("持久化快捷键解析失败，已忽略: ", shortcut.error());
        return;
    }
    Result<void> registered = app.register_shortcut(*shortcut);
    if (!registered) {
        diag_line("启动注册快捷键失败: ", registered.error());
        return;
    }
    ShellState* state = desktop::state_if_registered<ShellState>(app);
    if (state == nullptr) return;
    (void)slot_of(*state, kind).with_lock([&](std::optional<std::string>& slot) { slot = text; });
}

void register_persisted_shortcuts(const fw::App& app) {
    // Both texts come from one reading of the file, and a failure of the first does not keep the
    // second from being registered.
    const DesktopSettings settings = load_desktop_settings(app);
    if (settings.quick_add_shortcut)
        register_shortcut(app, *settings.quick_add_shortcut, ShortcutKind::QuickAdd);
    if (settings.tray_shortcut) register_shortcut(app, *settings.tray_shortcut, ShortcutKind::Tray);
}

Result<void> replace_global_shortcut(const fw::App& app, std::optional<fw::Shortcut> previous,
                                     std::optional<fw::Shortcut> replacement, ShortcutKind kind,
                                     const std::optional<std::string>& text) {
    // True when both are absent or both are present and equal; `*replacement` is read only when
    // both exist. Different spellings of one shortcut count as equal, as "Ctrl+K" and
    // "CmdOrCtrl+K" do. Going on would register and then release the same combination.
    if (previous.has_value() == replacement.has_value() && (!previous || *previous == *replacement))
        return {};
    // The new shortcut is taken first: if the system refuses it, the function returns here with
    // the old one still registered.
    if (replacement) TRY(register_global_shortcut(app, *replacement));
    if (previous) {
        Result<void> unregistered = unregister_global_shortcut(app, *previous);
        if (!unregistered) {
            std::optional<Result<void>> rollback;
            // The old shortcut could not be released, so the new one is given back; otherwise both
            // would stay registered.
            if (replacement) rollback = unregister_global_shortcut(app, *replacement);
            return Err(append_rollback_error(unregistered.error(), rollback));
        }
    }

    // The lambda gathers the early returns of all the saving steps in `saved`. A TRY in the
    // function's own body would leave it at once and skip the rollback below.
    Result<void> saved = [&]() -> Result<void> {
        ShellState* state = TRY(desktop::managed_state<ShellState>(app, desktop::kDesktopStateUnavailable));
        const ShortcutKind other =
            kind == ShortcutKind::QuickAdd ? ShortcutKind::Tray : ShortcutKind::QuickAdd;
        // The outer optional tells whether the lock could be used, the inner one whether the other
        // kind has a text at all.
        auto other_text =
            slot_of(*state, other).with_lock([](const std::optional<std::string>& value) { return value; });
        // Writing the file without knowing the other kind's text would lose it.
        if (!other_text) return Err(desktop::kDesktopStateUnavailable);
        // The stored settings are loaded and only the two shortcut texts replaced, so the other
        // fields are written back as they were read.
        DesktopSettings settings = load_desktop_settings(app);
        settings.quick_add_shortcut = kind == ShortcutKind::QuickAdd ? text : *other_text;
        settings.tray_shortcut = kind == ShortcutKind::Tray ? text : *other_text;
        return save_desktop_settings(app, settings);
    }();
    if (saved) return {};

    std::string error = saved.error();
    // Undoes both registration steps after a failed save: the old shortcut is taken again and the
    // new one released. Each step that fails adds its own text, and the save error stays in front.
    if (previous) error = append_rollback_error(std::move(error), register_global_shortcut(app, *previous));
    if (replacement)
        error = append_rollback_error(std::move(error), unregister_global_shortcut(app, *replacement));
    return Err(error);
}

Result<void> set_global_shortcut(const fw::App& app, std::optional<std::string> text, ShortcutKind kind) {
    // The grabs under `settings_lock` run at once only on the main thread; elsewhere they would wait
    // for it with the lock held.
    app.assert_main_thread();
    ShellState* state = TRY(desktop::managed_state<ShellState>(app, desktop::kDesktopStateUnavailable));
    // The lock is held from reading the slot to writing it, so two changes cannot both start from
    // the same old shortcut.
    return state->settings_lock.with_lock_or(
        desktop::kDesktopStateUnavailable, [&](std::monostate&) -> Result<void> {
            // Copies the text out and lets the slot lock go, so no slot lock is held while
            // shortcuts are registered or the file is written.
            auto current = slot_of(*state, kind).with_lock([](const std::optional<std::string>& value) {
                return value;
            });
            if (!current) return Err(desktop::kDesktopStateUnavailable);
            std::optional<fw::Shortcut> previous;
            if (*current) {
                Result<fw::Shortcut> parsed = parse_accelerator(**current);
                if (!parsed) return Err(kParseFailed + parsed.error());
                previous = *parsed;
            }
            std::optional<fw::Shortcut> replacement;
            if (text) {
                // Parsed before anything is touched, so a bad text is refused with the old
                // shortcut, the file and the slot as they were.
                Result<fw::Shortcut> parsed = parse_accelerator(*text);
                if (!parsed) return Err(kParseFailed + parsed.error());
                replacement = *parsed;
            }
            TRY(replace_global_shortcut(app, previous, replacement, kind, text));
            // Comes after registration and file have both succeeded, so a failure in either leaves
            // the old text in the slot.
            auto stored =
                slot_of(*state, kind).with_lock([&](std::optional<std::string>& slot) { slot = text; });
            if (!stored) return Err(desktop::kDesktopStateUnavailable);
            return {};
        });
}

std::optional<std::string> current_shortcut_text(ShellState& state, ShortcutKind kind) {
    auto text = slot_of(state, kind).with_lock([](const std::optional<std::string>& value) { return value; });
    return text ? *text : std::nullopt;
}

void on_global_shortcut(const fw::App& app, const fw::Shortcut& pressed) {
    const std::optional<std::string> quick_add = read_slot(app, ShortcutKind::QuickAdd);
    const std::optional<std::string> tray = read_slot(app, ShortcutKind::Tray);
    if (matches(quick_add, pressed)) {
        std::optional<fw::WindowHandle> window = app.get_webview_window(desktop::kQuickAddWindowLabel);
        // A window that does not exist counts as hidden, and so does one whose visibility cannot
        // be read: the press then asks for the window to be shown.
        Result<bool> visible = window ? window->is_visible() : Result<bool>(false);
        if (visible.has_value() && *visible) {
            hide_floating_window(app, desktop::kQuickAddWindowLabel, std::nullopt);
        } else {
            request_show_quick_add(app);
        }
        return;
    }
    if (matches(tray, pressed)) request_tray_toggle(app, TrayToggleSource::Keyboard);
}

void handle_global_shortcut_event(fw::App& app, const fw::Shortcut& shortcut, fw::ShortcutState state) {
    // One key stroke reports a press and a release; acting on both would toggle twice and undo the
    // press.
    if (state == fw::ShortcutState::Pressed) on_global_shortcut(app, shortcut);
}

}  // namespace korvane::shell
