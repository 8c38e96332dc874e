/*
 * Takes a file from the page piece by piece and hands it to a worker that performs the upload.
 * Begin admits a session, starts the worker and waits for its word; write passes on one chunk at a
 * time; finish sends the end marker and waits for the outcome; cancel gives the session up. The
 * calls meet in the managed session table, where the upload id, window label and generation
 * identify the caller's session. Channel waits take place outside the table's callbacks, on
 * channel ends copied or moved out of the session.
 */
#include "transfer/upload_commands.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "commands/command.h"
#include "commands/command_table.h"
#include "desktop/http_context.h"
#include "desktop/missing_state.h"
#include "transfer/upload_state.h"
#include "transfer/upload_worker.h"

namespace korvane::transfer {

namespace {

bool is_id_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Lengths are in bytes, and the limit itself is allowed.
bool is_id_text(const std::string& text, std::size_t max_bytes) {
    if (text.empty() || text.size() > max_bytes) return false;
    for (const char c : text) {
        if (!is_id_byte(c)) return false;
    }
    return true;
}

}  // namespace

// Sizes are bounded in bytes. The file name must not be empty but its characters are not examined;
// an empty content type and a file of zero bytes are accepted.
Result<void> check_upload_metadata(const commands::UploadMetadata& metadata) {
    if (!is_id_text(metadata.thing_id, 256)) return Err(kUploadMetadataInvalid);
    if (!is_id_text(metadata.attachment_id, 128)) return Err(kUploadMetadataInvalid);
    if (metadata.file_name.empty() || metadata.file_name.size() > 512) return Err(kUploadMetadataInvalid);
    if (metadata.content_type.size() > 256) return Err(kUploadMetadataInvalid);
    for (const char c : metadata.content_type) {
        // Where `char` is signed, a byte from 0x80 up would be negative and fall below 0x20; the
        // cast keeps non-ASCII bytes acceptable.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return Err(kUploadMetadataInvalid);
    }
    if (metadata.size > kMaxUploadBytes) return Err(kUploadMetadataInvalid);
    return {};
}

// Chunks must arrive in order without gaps or overlaps. With 10 bytes declared and 4 received,
// offset 4 with length 6 passes and ends exactly at 10; length 7 or offset 5 is refused.
Result<void> check_upload_chunk(std::uint64_t declared_size, std::uint64_t received, std::uint64_t offset,
                                std::uint64_t length) {
    if (offset != received || length < 1 || length > kMaxUploadChunkBytes) return Err(kUploadChunkInvalid);
    // The first test keeps the sum in the second from wrapping round to a small number.
    if (offset > UINT64_MAX - length || offset + length > declared_size) return Err(kUploadChunkInvalid);
    return {};
}

// Returns success once the worker has reported that it is ready, so the page can start writing. An
// error the worker reports instead is passed on to the page.
Result<void> desktop_attachment_upload_begin(const fw::App& app, const fw::WindowHandle& window,
                                             std::uint64_t generation, const std::string& upload_id,
                                             const commands::UploadMetadata& metadata,
                                             const fw::AbortHandle& abort) {
    // The arguments are checked first, so a malformed request fails before the identity is probed.
    TRY(check_upload_metadata(metadata));
    TRY(kUploadSessionRules.check_id(upload_id));
    // Shared because the worker keeps using the identity after this call has returned.
    auto identity = std::make_shared<const desktop::RemoteIdentity>(
        TRY(desktop::probe_remote_identity(app, window, generation)));
    DesktopUploadState* state =
        TRY(desktop::managed_state<DesktopUploadState>(app, desktop::kDesktopStateUnavailable));
    UploadSessions& sessions = state->sessions();
    if (sessions.is_poisoned()) return Err(desktop::kDesktopStateUnavailable);

    // In each pair `first` sends and `second` receives. The worker gets the sending ends for
    // status and result and the receiving end for chunks; this call and the session hold the
    // opposite ends.
    std::pair<ChannelEnd<UploadStatus>, ChannelEnd<UploadStatus>> status =
        make_upload_channel<UploadStatus>();
    std::pair<ChannelEnd<UploadChunk>, ChannelEnd<UploadChunk>> chunks = make_upload_channel<UploadChunk>();
    std::pair<ChannelEnd<UploadOutcome>, ChannelEnd<UploadOutcome>> result =
        make_upload_channel<UploadOutcome>();

    // The worker has its own handle, separate from `abort`, which belongs to this command. The
    // handle also tells this session from a later one under the same id.
    const fw::AbortHandle worker;
    // The session starts with zero bytes received and holds the ends that write and finish use
    // later.
    UploadSession session{{{window.label(), generation}, app.clock().now(), worker},
                          metadata.size,
                          0,
                          std::move(chunks.first),
                          std::move(result.second)};
    // The worker is started from the callback given to `admit`, which ties its start to the
    // admission of the session.
    TRY(sessions.admit(upload_id, std::move(session), [&] {
        // The worker's channel ends are moved, not copied. A copy left here would keep that side
        // open after the worker is gone, and the wait below would not learn of it.
        UploadJob job{app,
                      window,
                      metadata.thing_id,
                      metadata.attachment_id,
                      metadata.file_name,
                      metadata.content_type,
                      metadata.size,
                      identity,
                      generation,
                      state->net(),
                      state->client_factory(),
                      std::move(status.first),
                      std::move(chunks.second),
                      std::move(result.first)};
        // The lambda is mutable because the job is moved out of it when the task runs.
        app.runtime().spawn_with(worker, [job = std::move(job)](fw::TaskContext& context) mutable {
            run_attachment_upload(std::move(job), context.abort_handle());
        });
    }));

    // Waits for the worker's word or for this command's abort. Anything but a received message,
    // such as a channel closed by a worker that ended silently, becomes kUploadAborted.
    fw::Received<UploadStatus> reported = status.second.channel().receive(&abort);
    if (reported.status != fw::ChannelStatus::Ok) return Err(kUploadAborted);
    if (!reported.value->has_value()) {
        // Takes the session out just if it still belongs to this worker; a cancel may have removed
        // it in the meantime, and another upload may then hold the id.
        if (std::optional<UploadSession> failed = sessions.take_if_current(upload_id, worker))
            failed->task.abort();
        return Err(reported.value->error());
    }
    return {};
}

// Counts the chunk in the session first and sends it afterwards. The session's count and its chunk
// sender are touched inside `with_own`, the waiting send is done outside it.
Result<void> desktop_attachment_upload_write(const fw::App& app, const fw::WindowHandle& window,
                                             std::uint64_t generation, const std::string& upload_id,
                                             std::uint64_t offset, net::Bytes bytes,
                                             const fw::AbortHandle& abort) {
    const desktop::RemoteIdentity identity = TRY(desktop::probe_remote_identity(app, window, generation));
    DesktopUploadState* state =
        TRY(desktop::managed_state<DesktopUploadState>(app, desktop::kDesktopStateUnavailable));

    Result<ChannelEnd<UploadChunk>> taken = state->sessions().with_own(
        upload_id, {window.label(), generation},
        [&](UploadSession& session) -> Result<ChannelEnd<UploadChunk>> {
            // An empty `result` means that finish has already claimed the session, so no chunk may
            // follow the end marker.
            if (!session.result) return Err(kUploadFinished);
            TRY(check_upload_chunk(session.declared_size, session.received, offset, bytes.size()));
            // Advanced before the handover, so of two writes at one offset only one passes, and a
            // failed handover is not repeated at the same offset.
            session.received += bytes.size();
            // Returns a copy of the sender, which keeps the channel's sending side open during
            // this send even if the session is removed meanwhile.
            return session.chunks;
        });
    if (!taken) return Err(taken.error());
    ChannelEnd<UploadChunk> sender = std::move(*taken);
    // The channel holds one message, so the send waits while an earlier chunk has not been taken.
    // This slows the page down to the worker's pace and bounds the memory held.
    const fw::ChannelStatus sent = sender.channel().send(UploadChunk{std::move(bytes), false}, &abort);
    // Dropped before the identity check, which can take time; otherwise this copy would delay the
    // closing of the channel after the session is gone.
    sender.reset();
    if (sent != fw::ChannelStatus::Ok) return Err(kUploadAborted);
    // A failure here reports the changed identity although the chunk has been handed over and
    // counted.
    TRY(desktop::ensure_identity_unchanged(app, window, identity));
    return {};
}

Result<std::string> desktop_attachment_upload_finish(const fw::App& app, const fw::WindowHandle& window,
                                                     std::uint64_t generation, const std::string& upload_id,
                                                     const fw::AbortHandle& abort) {
    const desktop::RemoteIdentity identity = TRY(desktop::probe_remote_identity(app, window, generation));
    DesktopUploadState* state =
        TRY(desktop::managed_state<DesktopUploadState>(app, desktop::kDesktopStateUnavailable));

    // What finish needs after leaving `with_own`: a copy of the chunk sender, the one receiving
    // end for the outcome, and the worker's handle to recognise the session later.
    struct Taken {
        ChannelEnd<UploadChunk> sender;
        ChannelEnd<UploadOutcome> result;
        fw::AbortHandle worker;
    };
    Taken taken = TRY(state->sessions().with_own(
        upload_id, {window.label(), generation}, [](UploadSession& session) -> Result<Taken> {
            // A file declared with zero bytes satisfies this without a single write. Too few bytes
            // leaves the session untouched, so the page can send the rest and call finish again.
            if (session.received != session.declared_size) return Err(kUploadIncomplete);
            if (!session.result) return Err(kUploadFinished);
            Taken out{session.chunks, std::move(*session.result), session.task};
            // Moving out of an optional leaves it engaged, so it has to be emptied explicitly.
            // Without this, a second finish or a late write would still see a result and go ahead.
            session.result.reset();
            return out;
        }));

    (void)taken.sender.channel().send(UploadChunk{{}, true}, &abort);
    taken.sender.reset();
    // Whether the end marker was delivered is not examined; the answer depends on the outcome
    // received here.
    fw::Received<UploadOutcome> outcome = taken.result.channel().receive(&abort);
    if (outcome.status != fw::ChannelStatus::Ok) return Err(kUploadAborted);
    // The worker has ended: the session goes without aborting it.
    (void)state->sessions().take_if_current(upload_id, taken.worker);
    // If the identity has changed, the page gets that error in place of the storage key, even when
    // the transfer itself succeeded.
    TRY(desktop::ensure_identity_unchanged(app, window, identity));
    // The received value is itself a result, so an error text from the worker is returned the same
    // way as a key.
    return std::move(*outcome.value);
}

// Asks for a valid page context but does not probe the remote identity, unlike the other three
// commands. The session table receives the caller's window label and generation along with the
// current time.
Result<void> desktop_attachment_upload_cancel(const fw::App& app, const fw::WindowHandle& window,
                                              std::uint64_t generation, const std::string& upload_id) {
    TRY(desktop::require_http_context(app, window, generation));
    TRY(kUploadSessionRules.check_id(upload_id));
    DesktopUploadState* state =
        TRY(desktop::managed_state<DesktopUploadState>(app, desktop::kDesktopStateUnavailable));
    return state->sessions().cancel(upload_id, {window.label(), generation}, app.clock().now());
}

// The quoted parameter names are the ones the arguments arrive under, and each lambda takes its
// parameters in the order of the list above it.
void register_upload_commands(commands::CommandTable& table) {
    using namespace commands::param;
    // Begin, write and finish run as tasks because they wait on channels, and the task supplies
    // the abort handle that can end such a wait.
    table.add("desktop_attachment_upload_begin", commands::Runs::Task,
              commands::handler<App, Window, U64<"generation">, Text<"uploadId">,
                                Record<"metadata", commands::UploadMetadata>, Task>(
                  [](fw::App app, fw::WindowHandle window, std::uint64_t generation, std::string upload_id,
                     commands::UploadMetadata metadata, fw::TaskContext& task) {
                      return desktop_attachment_upload_begin(app, window, generation, upload_id, metadata,
                                                             task.abort_handle());
                  }));
    table.add("desktop_attachment_upload_write", commands::Runs::Task,
              commands::handler<App, Window, U64<"generation">, Text<"uploadId">, U64<"offset">,
                                ByteArray<"bytes">, Task>(
                  [](fw::App app, fw::WindowHandle window, std::uint64_t generation, std::string upload_id,
                     std::uint64_t offset, net::Bytes bytes, fw::TaskContext& task) {
                      return desktop_attachment_upload_write(app, window, generation, upload_id, offset,
                                                             std::move(bytes), task.abort_handle());
                  }));
    table.add("desktop_attachment_upload_finish", commands::Runs::Task,
              commands::handler<App, Window, U64<"generation">, Text<"uploadId">, Task>(
                  [](fw::App app, fw::WindowHandle window, std::uint64_t generation, std::string upload_id,
                     fw::TaskContext& task) {
                      return desktop_attachment_upload_finish(app, window, generation, upload_id,
                                                              task.abort_handle());
                  }));
    // Runs synchronously and takes no task, as cancel waits on no channel and needs no abort
    // handle.
    table.add("desktop_attachment_upload_cancel", commands::Runs::Sync,
              commands::handler<App, Window, U64<"generation">, Text<"uploadId">>(
                  desktop_attachment_upload_cancel));
}

}  // namespace korvane::transfer
