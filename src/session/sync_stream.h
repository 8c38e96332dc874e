// The task that serves one sync subscription: it opens the service's event stream with the cookies
// of the identity recorded at subscribe, checks that identity again after the response head, after
// each body chunk and before each event, and hands the events to the subscribing page's channel.
//
// It ends exactly once: with a code (one `error` message, then its entry is removed), silently
// after a `reconnect` or `capacity` event or a status error message (entry removed), or by abort
// (nothing sent, nothing removed: whoever aborted it has removed the entry). The channel is bound to
// the task's abort handle, so once the subscription is stopped no message reaches the page, even
// from a chunk being delivered at that moment.
//
// Thread: a task of the shared runtime. It waits only for the response head and for body chunks
// (both end promptly on abort) and for the main thread during identity checks; it holds no lock
// while waiting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/abort.h"
#include "framework/app.h"
#include "framework/ipc.h"
#include "framework/window.h"
#include "session/http_state.h"

namespace korvane::session {

inline constexpr const char* kSyncClosed = "DESKTOP_SYNC_CLOSED";
inline constexpr const char* kSyncUnavailable = "DESKTOP_SYNC_UNAVAILABLE";
inline constexpr const char* kSyncContentTypeInvalid = "DESKTOP_SYNC_CONTENT_TYPE_INVALID";
inline constexpr const char* kSyncEof = "DESKTOP_SYNC_EOF";
inline constexpr const char* kSyncChannelClosed = "DESKTOP_SYNC_CHANNEL_CLOSED";
// Named for the stream: the transfers answer the same text under their own names.
inline constexpr const char* kSyncRemoteAuthRejected = "DESKTOP_REMOTE_AUTH_REJECTED";

inline constexpr std::string_view kSyncEventsPath = "/api/sync/events";

// The `closed` flag of the error message that ends a stream with `code`: false where the page
// should subscribe again after its retry delay.
bool sync_code_closes_stream(std::string_view code);

// A Content-Type value the stream accepts: visible ASCII and tabs only, and "text/event-stream"
// (exact case) once parameters and surrounding blanks are cut off.
bool is_event_stream_content_type(std::string_view value);

// The task body. `abort` is the task's own handle (the one stored in its live entry).
void run_sync_stream(const fw::App& app, const fw::WindowHandle& window, const RemoteIdentity& identity,
                     const std::string& subscription_id, const fw::Channel& channel, std::uint64_t generation,
                     const fw::AbortHandle& abort);

}  // namespace korvane::session
