// The network side of one attachment download. The worker asks the service to authorise the key
// (the service answers with a redirect to a pre-signed storage URL, which is checked, never
// followed blindly), opens the storage request, reports the attachment's declared size and type
// once, and then hands the body out one piece per request of a read command.
//
// The page pulls: the storage body is read from the network only when a read asks for a piece and
// nothing received is left over, in parts of about 256 KiB, so a page that stops reading holds the
// transfer back through the connection instead of growing a buffer here. Between its network steps
// and before every piece the worker checks that the signed-in identity is still the recorded one.
//
// The worker touches no state: everything it reports goes over the channels. Aborted, it sends
// nothing more; its open connection is cut and its channel ends close, which its waiting begin or
// read sees.
//
// Thread: a task of the runtime (it blocks on the network and, in each identity check, waits for the
// main thread).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "desktop/http_context.h"
#include "framework/app.h"
#include "framework/runtime.h"
#include "framework/window.h"
#include "net/http_message.h"
#include "net/net_config.h"
#include "transfer/download_channels.h"
#include "transfer/transfer_client.h"

namespace korvane::transfer {

// The error codes are written where they arise (download_worker.cpp); several are shared with the
// other transfers, which name them on their own.

inline constexpr std::string_view kAttachmentViewPath = "/api/attachments/view";
// The largest attachment, declared or received.
inline constexpr std::uint64_t kMaxDownloadBytes = 1'073'741'824;
// The most bytes one piece carries.
inline constexpr std::size_t kMaxDownloadPieceBytes = 262'144;
// One network read gathers the storage body until it holds more than this (or the body ends): the
// most one delivery of the HTTP client adds (libcurl's 16 KiB) then keeps a part within one piece,
// so that a part is usually handed out in one read instead of a full piece and a small rest.
inline constexpr std::size_t kDownloadNetworkPartBytes = kMaxDownloadPieceBytes - 16 * 1024;

// The answer of `desktop_attachment_begin`.
struct DownloadInfo {
    // As the storage declared it, or "application/octet-stream".
    std::string content_type;
    // The storage answer's Content-Length, when it had one.
    std::optional<std::uint64_t> expected_size;
};
void to_json(Json& json, const DownloadInfo& info);
std::string_view typescript_type(std::type_identity<DownloadInfo>);

// The answer of `desktop_attachment_read`: up to 262,144 bytes, or the final piece (no bytes, done).
struct DownloadPiece {
    net::Bytes bytes;
    bool done = false;
};
// {"bytes":[...],"done":false}, written straight from the bytes.
std::string download_piece_json(const DownloadPiece& piece);
inline constexpr std::string_view kDownloadPieceTypeScript = "{ bytes: number[]; done: boolean }";

using DownloadStatus = Result<DownloadInfo>;
using PieceReply = Result<DownloadPiece>;
using PieceReplySender = ChannelSender<PieceReply>;
// A read's request: where the worker answers it.
using PieceRequestSender = ChannelSender<PieceReplySender>;
using PieceRequestReceiver = ChannelReceiver<PieceReplySender>;

// What begin hands to the worker; all of it belongs to the worker.
struct DownloadWorkerInputs {
    fw::App app;
    // The window that began the download; every identity check runs for it.
    fw::WindowHandle window;
    // Recorded by begin's identity probe: the reference of every later check, and the origin and
    // Cookie header of the authorisation request.
    desktop::RemoteIdentity identity;
    // Already accepted by check_storage_key for the identity's owner.
    std::string storage_key;
    std::uint64_t generation = 0;
    net::NetConfig net;
    TransferClientFactory make_client;
    ChannelSender<DownloadStatus> status;
    PieceRequestReceiver requests;
};

// The authorisation URL of `storage_key` under `service_origin`: "/api/attachments/view" with the
// query "key=" and the key form-urlencoded. Error: "DESKTOP_INVALID_ORIGIN".
Result<std::string> attachment_view_url(std::string_view service_origin, std::string_view storage_key);

// Runs the download to its end: one status message (unless aborted first), then one reply per piece
// request it takes.
void run_attachment_download(DownloadWorkerInputs inputs, fw::TaskContext& task);

}  // namespace korvane::transfer
