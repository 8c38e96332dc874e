// The sync stream's messages and the incremental parser of the service's server-sent-events body.
//
// `SyncEvent` is what a subscribing page receives on its channel; `serialize_sync_event` writes its
// JSON form with the keys in a fixed order (event, data, retryMs, closed, code) and absent fields
// left out. `parse_sync_events` feeds one body chunk to a `SyncEventParser` and answers the events
// completed inside it; lines and events cut by a chunk boundary stay in the parser for the next
// chunk, so any split of the body gives the same events.
//
// The parser is deliberately narrow: only events named ping, changed, capacity and reconnect that
// carry data reach the page, every other (unnamed events included) is dropped, and `retry` is
// clamped to 1 s .. 10 min so the page never hammers or abandons the service. A frame (the bytes
// between two blank lines, comments included) may hold at most 65,536 counted bytes, which bounds
// what a misbehaving server can make us buffer.
//
// Pure code depending on base only (the fuzz target links it alone). Plain values; one parser
// belongs to one stream task.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace korvane::session {

inline constexpr const char* kSyncFrameTooLarge = "DESKTOP_SYNC_FRAME_TOO_LARGE";
inline constexpr const char* kSyncInvalidUtf8 = "DESKTOP_SYNC_INVALID_UTF8";

inline constexpr std::uint64_t kMaxSyncFrameBytes = 65'536;
inline constexpr std::uint64_t kMinSyncRetryMs = 1'000;
inline constexpr std::uint64_t kMaxSyncRetryMs = 600'000;

struct SyncEvent {
    std::string event;
    std::optional<std::string> data;
    std::optional<std::uint64_t> retry_ms;
    std::optional<bool> closed;
    std::optional<std::string> code;

    friend bool operator==(const SyncEvent&, const SyncEvent&) = default;
};

// The `error` message that ends a stream.
SyncEvent sync_error_event(std::string code, bool closed);
// A message named `name` (open, ping, changed, capacity, reconnect) with optional data.
SyncEvent sync_named_event(std::string name, std::optional<std::string> data = std::nullopt);
// The `retry` message.
SyncEvent sync_retry_event(std::uint64_t retry_ms);

// Compact JSON text of one message. Texts are written as they are (the parser only lets valid
// UTF-8 through); quotes, backslashes and control characters are escaped.
std::string serialize_sync_event(const SyncEvent& event);

// The parser's state between chunks.
struct SyncEventParser {
    std::string line;
    std::string event_name;
    std::vector<std::string> data_lines;
    std::uint64_t frame_bytes = 0;
    bool pending_cr = false;
    bool at_stream_start = true;
};

// Feeds `chunk` to `parser`; answers the events completed inside it, in stream order, or
// "DESKTOP_SYNC_FRAME_TOO_LARGE" / "DESKTOP_SYNC_INVALID_UTF8". On an error the events already
// completed in this chunk are dropped with it; the parser is then of no further use.
Result<std::vector<SyncEvent>> parse_sync_events(SyncEventParser& parser,
                                                 std::span<const std::uint8_t> chunk);
Result<std::vector<SyncEvent>> parse_sync_events(SyncEventParser& parser, std::string_view chunk);

}  // namespace korvane::session
