// The page-facing commands of the local export: `desktop_local_attachment_begin` reserves an export
// and its staging folder and answers its id, `desktop_local_attachment_write` appends one chunk in
// order, `desktop_local_attachment_cancel` abandons one export, and `desktop_local_attachment_finish`
// (local_export_finish.h) puts the staged file into Downloads or opens it in place.
//
// Every command first runs the bridge's caller check for its window and `generation`; a later command
// on an export is accepted only from the window and generation that began it while the bridge is
// still qualified for the same owner. A chunk that is refused or cannot be written ends its export:
// the page begins again.
//
// Threads: begin, write and cancel on the thread that delivers IPC (main), holding the state's lock
// for their bounded file work; finish as a task of the runtime.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "commands/fwd.h"
#include "commands/value_decoders.h"
#include "framework/app.h"
#include "framework/window.h"

namespace korvane::transfer {

// The answer of `desktop_local_attachment_begin`.
struct LocalExportId {
    std::string id;  // 32 lowercase hexadecimal digits
};
void to_json(Json& json, const LocalExportId& answer);
constexpr std::string_view typescript_type(std::type_identity<LocalExportId>) {
    return "{ id: string }";
}

Result<LocalExportId> desktop_local_attachment_begin(const fw::App& app, const fw::WindowHandle& window,
                                                     std::uint64_t generation, const std::string& name,
                                                     std::uint64_t size, bool download);

Result<void> desktop_local_attachment_write(const fw::App& app, const fw::WindowHandle& window,
                                            std::uint64_t generation, const std::string& id,
                                            std::uint64_t offset, std::span<const std::uint8_t> bytes);

Result<void> desktop_local_attachment_cancel(const fw::App& app, const fw::WindowHandle& window,
                                             std::uint64_t generation, const std::string& id);

// Adds the four commands: begin, write and cancel (sync) and finish (task).
void register_local_export_commands(commands::CommandTable& table);

}  // namespace korvane::transfer
