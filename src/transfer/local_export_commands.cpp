/*
 * Stages an export that arrives in chunks: begin makes a private folder with an empty payload file
 * and answers an id, write appends chunks under that id, and cancel drops the export; finish is
 * only registered here. The three share the table of exports in DesktopLocalAttachmentState and
 * read or change it inside its lock. They check the caller before they touch the table, and write
 * and cancel then also compare the owner, window label and generation that begin recorded. Erasing
 * an entry destroys its LocalExport, and the staging folder goes with it.
 */
#include "transfer/local_export_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <system_error>
#include <utility>

#include "base/random_id.h"
#include "base/sha256.h"
#include "commands/command.h"
#include "commands/command_table.h"
#include "desktop/http_context.h"
#include "desktop/missing_state.h"
#include "transfer/local_export_finish.h"
#include "transfer/local_export_state.h"

namespace korvane::transfer {

namespace fs = std::filesystem;

namespace {

// 16 bytes of the random source, read whole, as 32 lowercase hexadecimal digits.
Result<std::string> read_export_id(const fs::path& source) {
    std::optional<std::string> id = random_id_hex_from(source);
    if (!id) return Err(kLocalFileRandomFailed);
    return std::move(*id);
}

// Who calls, once the bridge's caller check has passed, and the state the call works on.
struct ExportCaller {
    std::string owner_id;
    std::string label;
    // Borrowed from the app, not owned; export_caller answers an error rather than leave it null.
    DesktopLocalAttachmentState* state = nullptr;
};

// The first step of write and cancel. The identity check comes before the state lookup, so a
// caller it refuses gets that error whether or not the state is registered.
Result<ExportCaller> export_caller(const fw::App& app, const fw::WindowHandle& window,
                                   std::uint64_t generation) {
    std::string owner_id = TRY(desktop::require_http_context(app, window, generation));
    auto* state = desktop::state_if_registered<DesktopLocalAttachmentState>(app);
    if (state == nullptr) return Err(kLocalFileStateFailed);
    return ExportCaller{std::move(owner_id), window.label(), state};
}

// The export's folder, made new, with "payload.part" created new inside it and open for writing.
Result<LocalExport> create_export(const fw::App& app, const DesktopLocalAttachmentState& state,
                                  const std::string& id) {
    Result<fs::path> root = local_exports_root(app);
    if (!root) return Err(kLocalFileStorageFailed);
    std::error_code error;
    // A root that exists already is no error here; only the folder named by the id must be new.
    fs::create_directories(*root, error);
    if (error) return Err(kLocalFileStorageFailed);
    const fs::path folder = *root / id;
    // Private to the user, and never a folder that is already there.
    if (::mkdir(folder.c_str(), 0700) != 0) return Err(kLocalFileStorageFailed);

    LocalExport created;
    created.staging_folder = folder;  // from here on, disposing of `created` removes the folder
    const fs::path payload = folder / kPayloadFileName;
    // The descriptor stays open in the export, so later chunks go on where the last one ended. If
    // the open fails, the return below destroys `created`, which removes the folder just made.
    created.payload_fd =
        UniqueFd(state.file_ops().open(payload.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!created.payload_fd.valid()) return Err(kLocalFileWriteFailed);
    return created;
}

}  // namespace

void to_json(Json& json, const LocalExportId& answer) {
    json = Json::object();
    json["id"] = answer.id;
}

Result<LocalExportId> desktop_local_attachment_begin(const fw::App& app, const fw::WindowHandle& window,
                                                     std::uint64_t generation, const std::string& name,
                                                     std::uint64_t size, bool download) {
    // Caller, name and size are settled before the lock, so a refused request neither drops
    // expired exports nor creates anything on disk.
    std::string owner_id = TRY(desktop::require_http_context(app, window, generation));
    std::string accepted_name = TRY(sanitize_file_name(name));
    // The limit itself is accepted. So is 0, but write then takes no chunk, because a chunk holds
    // at least one byte.
    if (size > kMaxLocalExportBytes) return Err(kLocalFileTooLarge);
    auto* state = desktop::state_if_registered<DesktopLocalAttachmentState>(app);
    if (state == nullptr) return Err(kLocalFileStateFailed);
    const fw::MonoTime now = app.clock().now();

    return state->data().with_lock_or(
        kLocalFileStateFailed, [&](LocalExportData& data) -> Result<LocalExportId> {
            // Expired exports go before the count below, so abandoned ones do not keep a new one
            // out. One aged exactly kLocalExportLifetime goes too.
            std::erase_if(data.exports, [&](const auto& entry) {
                return now - entry.second.started_at >= kLocalExportLifetime;
            });
            if (data.exports.size() >= kMaxLocalExports) return Err(kLocalFileBusy);
            std::string id = TRY(read_export_id(state->options().random_source));
            LocalExport created = TRY(create_export(app, *state, id));
            created.owner_id = std::move(owner_id);
            created.owner_label = window.label();
            created.name = std::move(accepted_name);
            created.started_at = now;
            created.generation = generation;
            created.declared_size = size;
            created.download = download;
            // The key is a copy of `id`, which leaves the original to be moved into the answer on
            // the next line.
            data.exports.insert_or_assign(id, std::move(created));
            return LocalExportId{std::move(id)};
        });
}

Result<void> desktop_local_attachment_write(const fw::App& app, const fw::WindowHandle& window,
                                            std::uint64_t generation, const std::string& id,
                                            std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    const ExportCaller caller = TRY(export_caller(app, window, generation));
    return caller.state->data().with_lock_or(
        kLocalFileStateFailed, [&](LocalExportData& data) -> Result<void> {
            auto found = data.exports.find(id);
            if (found == data.exports.end()) return Err(kLocalFileMissing);
            LocalExport& target = found->second;
            // A mismatch leaves the export as it is, while a bad chunk from the rightful caller
            // ends it below.
            if (!target.belongs_to(caller.owner_id, caller.label, generation))
                return Err(kLocalFileIdentityChanged);

            const std::uint64_t length = bytes.size();
            // Chunks must arrive in order, without gaps or repeats. Comparing the offset with the
            // size minus the length avoids a sum that could overflow, and testing the length
            // against the size first keeps that subtraction from wrapping. With 10 bytes declared
            // and 6 written, 4 more at offset 6 pass (6 <= 6), but 5 do not (6 <= 5 fails).
            const bool valid = length >= 1 && length <= kMaxLocalExportChunkBytes &&
                               offset == target.bytes_written && length <= target.declared_size &&
                               offset <= target.declared_size - length;
            if (!valid) {
                data.exports.erase(found);
                return Err(kLocalFileChunkInvalid);
            }
            // A failed write may have left part of the chunk in the file, so `bytes_written` could
            // no longer be relied on as the file's length; the export is dropped instead of
            // retried.
            if (!write_fully(caller.state->file_ops(), target.payload_fd.get(), bytes.data(), bytes.size())) {
                data.exports.erase(found);
                return Err(kLocalFileWriteFailed);
            }
            // This sum is the only offset the next chunk may carry.
            target.bytes_written += length;
            // The finish flushes the whole file: the chunk's writeback starts now, while the next
            // chunks cross, so that flush finds little left to write.
            start_writeback(target.payload_fd.get(), offset, length);
            return {};
        });
}

Result<void> desktop_local_attachment_cancel(const fw::App& app, const fw::WindowHandle& window,
                                             std::uint64_t generation, const std::string& id) {
    const ExportCaller caller = TRY(export_caller(app, window, generation));
    return caller.state->data().with_lock_or(
        kLocalFileStateFailed, [&](LocalExportData& data) -> Result<void> {
            auto found = data.exports.find(id);
            // An unknown id counts as success, so cancelling twice, or after begin has dropped the
            // export as expired, is harmless.
            if (found == data.exports.end()) return {};
            if (!found->second.belongs_to(caller.owner_id, caller.label, generation))
                return Err(kLocalFileIdentityChanged);
            data.exports.erase(found);
            return {};
        });
}

void register_local_export_commands(commands::CommandTable& table) {
    using namespace commands::param;
    table.add("desktop_local_attachment_begin", commands::Runs::Sync,
              commands::handler<App, Window, U64<"generation">, Text<"name">, U64<"size">, Bool<"download">>(
                  desktop_local_attachment_begin));
    table.add(
        "desktop_local_attachment_write", commands::Runs::Sync,
        commands::handler<App, Window, U64<"generation">, Text<"id">, U64<"offset">, ByteArray<"bytes">>(
            desktop_local_attachment_write));
    // Finish runs as a task and takes the Task parameter as well; the other three run as Sync.
    // Each handler lists its parameters in the order of the function it wraps, so the two change
    // together.
    table.add(
        "desktop_local_attachment_finish", commands::Runs::Task,
        commands::handler<App, Window, U64<"generation">, Text<"id">, Task>(desktop_local_attachment_finish));
    table.add("desktop_local_attachment_cancel", commands::Runs::Sync,
              commands::handler<App, Window, U64<"generation">, Text<"id">>(desktop_local_attachment_cancel));
}

}  // namespace korvane::transfer
