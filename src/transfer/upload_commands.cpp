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

bool is_id_text(const std::string& text, std::size_t max_bytes) {
    if (text.empty() || text.size() > max_bytes) return false;
    for (const char c : text) {
        if (!is_id_byte(c)) return false;
    }
    return true;
}

bool same_owner(const std::string& label, std::uint64_t generation, const std::string& other_label,
                std::uint64_t other_generation) {
    return generation == other_generation && label == other_label;
}

bool is_upload_id(const std::string& upload_id) {
    return !upload_id.empty() && upload_id.size() <= kMaxUploadIdBytes;
}

// Removes the session under `upload_id` when it is still the one of `worker`, so a later session
// under the same id is left alone. A poisoned lock skips the removal.
std::optional<UploadSession> take_session(DesktopUploadState& state, const std::string& upload_id,
                                          const fw::AbortHandle& worker) {
    std::optional<UploadSession> taken;
    (void)state.live().with_lock([&](UploadSessionMap& live) {
        auto entry = live.find(upload_id);
        if (entry == live.end() || !(entry->second.worker == worker)) return;
        taken = std::move(entry->second);
        live.erase(entry);
    });
    return taken;
}

}  // namespace

Result<void> check_upload_metadata(const commands::UploadMetadata& metadata) {
    if (!is_id_text(metadata.thing_id, 256)) return Err(kUploadMetadataInvalid);
    if (!is_id_text(metadata.attachment_id, 128)) return Err(kUploadMetadataInvalid);
    if (metadata.file_name.empty() || metadata.file_name.size() > 512) return Err(kUploadMetadataInvalid);
    if (metadata.content_type.size() > 256) return Err(kUploadMetadataInvalid);
    for (const char c : metadata.content_type) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return Err(kUploadMetadataInvalid);
    }
    if (metadata.size > kMaxUploadBytes) return Err(kUploadMetadataInvalid);
    return {};
}

Result<void> check_upload_chunk(std::uint64_t declared_size, std::uint64_t received, std::uint64_t offset,
                                std::uint64_t length) {
    if (offset != received || length < 1 || length > kMaxUploadChunkBytes) return Err(kUploadChunkInvalid);
    if (offset > UINT64_MAX - length || offset + length > declared_size) return Err(kUploadChunkInvalid);
    return {};
}

Result<void> desktop_attachment_upload_begin(const fw::App& app, const fw::WindowHandle& window,
                                             std::uint64_t generation, const std::string& upload_id,
                                             const commands::UploadMetadata& metadata,
                                             const fw::AbortHandle& abort) {
    TRY(check_upload_metadata(metadata));
    if (!is_upload_id(upload_id)) return Err(kUploadIdInvalid);
    auto identity = std::make_shared<const desktop::RemoteIdentity>(
        TRY(desktop::probe_remote_identity(app, window, generation)));
    DesktopUploadState* state =
        TRY(desktop::managed_state<DesktopUploadState>(app, desktop::kDesktopStateUnavailable));
    if (state->live().is_poisoned() || state->cancelled().is_poisoned())
        return Err(desktop::kDesktopStateUnavailable);

    std::pair<ChannelEnd<UploadStatus>, ChannelEnd<UploadStatus>> status =
        make_upload_channel<UploadStatus>();
    std::pair<ChannelEnd<UploadChunk>, ChannelEnd<UploadChunk>> chunks = make_upload_channel<UploadChunk>();
    std::pair<ChannelEnd<UploadOutcome>, ChannelEnd<UploadOutcome>> result =
        make_upload_channel<UploadOutcome>();

    const std::string label = window.label();
    const fw::MonoTime now = app.clock().now();
    const fw::AbortHandle worker;
    std::vector<UploadSession> purged;
    Result<void> registered = state->live().with_lock_or(
        desktop::kDesktopStateUnavailable, [&](UploadSessionMap& live) -> Result<void> {
            TRY(state->cancelled().with_lock_or(
                desktop::kDesktopStateUnavailable, [&](UploadTombstoneMap& cancelled) -> Result<void> {
                    auto tombstone = cancelled.find(upload_id);
                    if (tombstone == cancelled.end()) return {};
                    // Consumed either way, whatever its age, so it stops only this one begin.
                    const bool own = same_owner(tombstone->second.owner_label, tombstone->second.generation,
                                                label, generation);
                    cancelled.erase(tombstone);
                    return Err(own ? kUploadAborted : kUploadOwnerMismatch);
                }));
            for (auto entry = live.begin(); entry != live.end();) {
                if (now - entry->second.started > kMaxUploadAge) {
                    purged.push_back(std::move(entry->second));
                    entry = live.erase(entry);
                } else {
                    ++entry;
                }
            }
            if (live.size() >= kMaxLiveUploads || live.count(upload_id) != 0) return Err(kUploadBusy);

            // Started and registered under one hold of the live lock, so a cancel finds the session
            // as soon as the worker may report.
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
            app.runtime().spawn_with(worker, [job = std::move(job)](fw::TaskContext& context) mutable {
                run_attachment_upload(std::move(job), context.abort_handle());
            });
            live.emplace(upload_id, UploadSession{label, generation, now, metadata.size, 0,
                                                  std::move(chunks.first), worker, std::move(result.second)});
            return {};
        });
    for (UploadSession& session : purged)
        session.worker.abort();
    purged.clear();
    if (!registered) return registered;

    fw::Received<UploadStatus> reported = status.second.channel().receive(&abort);
    if (reported.status != fw::ChannelStatus::Ok) return Err(kUploadAborted);
    if (!reported.value->has_value()) {
        if (std::optional<UploadSession> failed = take_session(*state, upload_id, worker))
            failed->worker.abort();
        return Err(reported.value->error());
    }
    return {};
}

Result<void> desktop_attachment_upload_write(const fw::App& app, const fw::WindowHandle& window,
                                             std::uint64_t generation, const std::string& upload_id,
                                             std::uint64_t offset, net::Bytes bytes,
                                             const fw::AbortHandle& abort) {
    const desktop::RemoteIdentity identity = TRY(desktop::probe_remote_identity(app, window, generation));
    DesktopUploadState* state =
        TRY(desktop::managed_state<DesktopUploadState>(app, desktop::kDesktopStateUnavailable));

    const std::string label = window.label();
    Result<ChannelEnd<UploadChunk>> taken = state->live().with_lock_or(
        desktop::kDesktopStateUnavailable, [&](UploadSessionMap& live) -> Result<ChannelEnd<UploadChunk>> {
            auto entry = live.find(upload_id);
            if (entry == live.end()) return Err(kUploadNotFound);
            UploadSession& session = entry->second;
            if (!same_owner(session.owner_label, session.generation, label, generation))
                return Err(kUploadOwnerMismatch);
            if (!session.result) return Err(kUploadFinished);
            TRY(check_upload_chunk(session.declared_size, session.received, offset, bytes.size()));
            // Advanced before the handover, so of two writes at one offset only one passes, and a
            // failed handover is not repeated at the same offset.
            session.received += bytes.size();
            return session.chunks;
        });
    if (!taken) return Err(taken.error());
    ChannelEnd<UploadChunk> sender = std::move(*taken);
    const fw::ChannelStatus sent = sender.channel().send(UploadChunk{std::move(bytes), false}, &abort);
    sender.reset();
    if (sent != fw::ChannelStatus::Ok) return Err(kUploadAborted);
    TRY(desktop::ensure_identity_unchanged(app, window, identity));
    return {};
}

Result<std::string> desktop_attachment_upload_finish(const fw::App& app, const fw::WindowHandle& window,
                                                     std::uint64_t generation, const std::string& upload_id,
                                                     const fw::AbortHandle& abort) {
    const desktop::RemoteIdentity identity = TRY(desktop::probe_remote_identity(app, window, generation));
    DesktopUploadState* state =
        TRY(desktop::managed_state<DesktopUploadState>(app, desktop::kDesktopStateUnavailable));

    const std::string label = window.label();
    struct Taken {
        ChannelEnd<UploadChunk> sender;
        ChannelEnd<UploadOutcome> result;
        fw::AbortHandle worker;
    };
    Taken taken = TRY(state->live().with_lock_or(
        desktop::kDesktopStateUnavailable, [&](UploadSessionMap& live) -> Result<Taken> {
            auto entry = live.find(upload_id);
            if (entry == live.end()) return Err(kUploadNotFound);
            UploadSession& session = entry->second;
            if (!same_owner(session.owner_label, session.generation, label, generation))
                return Err(kUploadOwnerMismatch);
            if (session.received != session.declared_size) return Err(kUploadIncomplete);
            if (!session.result) return Err(kUploadFinished);
            Taken out{session.chunks, std::move(*session.result), session.worker};
            session.result.reset();
            return out;
        }));

    (void)taken.sender.channel().send(UploadChunk{{}, true}, &abort);
    taken.sender.reset();
    fw::Received<UploadOutcome> outcome = taken.result.channel().receive(&abort);
    if (outcome.status != fw::ChannelStatus::Ok) return Err(kUploadAborted);
    // The worker has ended: the session goes without aborting it.
    (void)take_session(*state, upload_id, taken.worker);
    TRY(desktop::ensure_identity_unchanged(app, window, identity));
    return std::move(*outcome.value);
}

Result<void> desktop_attachment_upload_cancel(const fw::App& app, const fw::WindowHandle& window,
                                              std::uint64_t generation, const std::string& upload_id) {
    TRY(desktop::require_http_context(app, window, generation));
    if (!is_upload_id(upload_id)) return Err(kUploadIdInvalid);
    DesktopUploadState* state =
        TRY(desktop::managed_state<DesktopUploadState>(app, desktop::kDesktopStateUnavailable));

    const std::string label = window.label();
    std::optional<UploadSession> stopped;
    TRY(state->live().with_lock_or(
        desktop::kDesktopStateUnavailable, [&](UploadSessionMap& live) -> Result<void> {
            if (auto entry = live.find(upload_id); entry != live.end()) {
                if (!same_owner(entry->second.owner_label, entry->second.generation, label, generation))
                    return Err(kUploadOwnerMismatch);
                stopped = std::move(entry->second);
                live.erase(entry);
                return {};
            }
            // Not live: its begin may still be on the way (or the session has ended).
            const fw::MonoTime now = app.clock().now();
            return state->cancelled().with_lock_or(
                desktop::kDesktopStateUnavailable, [&](UploadTombstoneMap& cancelled) -> Result<void> {
                    std::erase_if(cancelled, [&](const auto& item) {
                        return now - item.second.recorded_at >= kUploadTombstoneLifetime;
                    });
                    if (cancelled.size() >= kMaxUploadTombstones) return Err(kCancelBusy);
                    cancelled.insert_or_assign(upload_id, UploadTombstone{label, generation, now});
                    return {};
                });
        }));
    if (stopped) stopped->worker.abort();
    return {};
}

void register_upload_commands(commands::CommandTable& table) {
    using namespace commands::param;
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
    table.add("desktop_attachment_upload_cancel", commands::Runs::Sync,
              commands::handler<App, Window, U64<"generation">, Text<"uploadId">>(
                  desktop_attachment_upload_cancel));
}

}  // namespace korvane::transfer
