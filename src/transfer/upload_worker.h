// The upload worker: one per upload session. It has the service authorise the upload (a storage key
// and a pre-signed upload URL, both checked), streams the file to the object storage in one PUT
// whose body is fed chunk by chunk from the session's chunk channel, has the service confirm the
// upload, and hands the storage key (or the error text of its first failure) to finish. Between its
// steps it checks that the signed-in identity has not changed; the body does so before every chunk,
// so a change of session cuts the PUT short. The worker never touches the upload state: everything
// it reports goes over the channels, and an aborted worker reports nothing.
//
// Threads: runs as a task of the runtime; blocks on the network, the channels and (in each identity
// check) on the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"
#include "desktop/http_context.h"
#include "framework/abort.h"
#include "framework/app.h"
#include "framework/window.h"
#include "net/net_config.h"
#include "transfer/transfer_client.h"
#include "transfer/upload_channels.h"

namespace korvane::transfer {

inline constexpr const char* kHttpUnavailable = "DESKTOP_HTTP_UNAVAILABLE";
inline constexpr const char* kUploadFailed = "DESKTOP_UPLOAD_FAILED";
inline constexpr const char* kUploadAborted = "DESKTOP_UPLOAD_ABORTED";
inline constexpr const char* kUploadIncomplete = "DESKTOP_UPLOAD_INCOMPLETE";
inline constexpr const char* kConfirmationFailedLine =
    "[desktop-upload] confirmation failed; reservation reconciliation required";

// What begin hands to the worker; the worker owns all of it.
struct UploadJob {
    fw::App app;
    fw::WindowHandle window;
    std::string thing_id;
    std::string attachment_id;
    std::string file_name;
    std::string content_type;
    std::uint64_t declared_size = 0;
    std::shared_ptr<const desktop::RemoteIdentity> identity;
    std::uint64_t generation = 0;
    net::NetConfig net;
    TransferClientFactory make_client;
    ChannelEnd<UploadStatus> status;
    ChannelEnd<UploadChunk> chunks;
    ChannelEnd<UploadOutcome> result;
};

// Runs the upload to its end. `abort` is the worker task's handle: once it fires, the transfer is cut
// off and nothing more is sent on any channel.
void run_attachment_upload(UploadJob job, const fw::AbortHandle& abort);

// The request body of the PUT: pulls the chunks off the chunk channel as the HTTP client asks for
// more, checks the identity for every message (the end marker and a closed channel included), and
// fails with an error code when the chunks do not add up to the declared size or the identity
// changed. The body is complete only with the end marker: the last bytes are handed out after it
// arrived. Runs on the worker's thread, inside the client's transfer.
class UploadBodyStream {
public:
    UploadBodyStream(fw::App app, fw::WindowHandle window,
                     std::shared_ptr<const desktop::RemoteIdentity> identity, std::uint64_t declared_size,
                     ChannelEnd<UploadChunk> chunks, fw::AbortHandle abort);

    // Fills `buffer` with the next body bytes; 0 at the end of the body; an error code on failure.
    Result<std::size_t> next(std::span<std::uint8_t> buffer);
    // For a declared size of 0: waits for the end marker (the client never asks an empty body for
    // anything). Does nothing for other sizes.
    Result<void> await_end_of_empty_body();
    // The error code the body failed with, if it failed.
    const std::string& failure() const { return m_failure; }

private:
    Result<std::size_t> fail(std::string code);
    // Takes one message off the chunk channel after the identity check: a chunk becomes the pending
    // bytes (answers their count), the end marker ends the body (answers 0).
    Result<std::size_t> take_next_message();

    fw::App m_app;
    fw::WindowHandle m_window;
    std::shared_ptr<const desktop::RemoteIdentity> m_identity;
    std::uint64_t m_declared_size;
    ChannelEnd<UploadChunk> m_chunks;
    fw::AbortHandle m_abort;
    std::uint64_t m_bytes_sent = 0;
    bool m_finished = false;
    std::string m_failure;
    // The part of the current chunk the client has not taken yet.
    net::Bytes m_pending;
    std::size_t m_pending_offset = 0;
};

}  // namespace korvane::transfer
