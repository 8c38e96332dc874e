#include "shell/diagnostics_commands.h"

#include "commands/command.h"
#include "commands/command_table.h"

namespace korvane::shell {

Result<void> desktop_record_boot(const Json&) {
    return Err(kBootDiagnosticsUnavailable);
}

Result<void> desktop_record_input_focus(InputEvent, InputKind) {
    return Err(kInputDiagnosticsUnavailable);
}

void register_diagnostics_commands(commands::CommandTable& table) {
    using namespace commands::param;
    using commands::handler;
    using commands::Runs;
    // The application and the window are still obtained first, so a call from a window whose webview
    // is not its own is refused like any other command's.
    table.add("desktop_record_boot", Runs::Sync,
              handler<App, Window, AnyJson<"event">>(
                  [](fw::App, fw::WindowHandle, Json event) { return desktop_record_boot(event); }));
    table.add("desktop_record_input_focus", Runs::Sync,
              handler<App, Window, Choice<"event", InputEvent>, Choice<"inputKind", InputKind>>(
                  [](fw::App, fw::WindowHandle, InputEvent event, InputKind kind) {
                      return desktop_record_input_focus(event, kind);
                  }));
}

}  // namespace korvane::shell
