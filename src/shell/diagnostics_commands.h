// The diagnostics commands: pages may report their boot progress and which input received focus or
// typing. Neither is available in this build: both read their arguments, then refuse with a fixed
// answer, and keep, log or forward nothing. No caller check: every page gets the same answers.
// Thread: the thread that delivers IPC.
#pragma once

#include <array>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "commands/fwd.h"

namespace korvane::shell {

// The `event` argument of `desktop_record_input_focus`.
enum class InputEvent { PointerDown, FocusIn, KeyDown, Input };
constexpr std::array<std::string_view, 4> choice_names(InputEvent) {
    return {"pointerdown", "focusin", "keydown", "input"};
}

// The `inputKind` argument.
enum class InputKind { Email, Password, Text, TextArea, ContentEditable, Other };
constexpr std::array<std::string_view, 6> choice_names(InputKind) {
    return {"email", "password", "text", "textarea", "contenteditable", "other"};
}

inline constexpr const char* kBootDiagnosticsUnavailable = "BOOT_DIAGNOSTICS_UNAVAILABLE";
inline constexpr const char* kInputDiagnosticsUnavailable =
    "Input diagnostics are only available in the development main window";

Result<void> desktop_record_boot(const Json& event);
Result<void> desktop_record_input_focus(InputEvent event, InputKind kind);

// Adds desktop_record_boot and desktop_record_input_focus (both synchronous).
void register_diagnostics_commands(commands::CommandTable& table);

}  // namespace korvane::shell
