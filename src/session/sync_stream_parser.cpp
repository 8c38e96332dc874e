/*
 * Turns the bytes of an event stream into page messages and writes such messages as JSON. The
 * parse function cuts each chunk into lines and counts the bytes of the current frame; a finished
 * line goes to the line handler, which collects fields until a blank line completes the event.
 * Whatever must outlive a chunk is kept in the caller's parser, so the chunks of one body must go
 * to the same parser in order.
 */
#include "session/sync_stream_parser.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/json_text.h"
#include "base/utf8.h"

namespace korvane::session {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The only event names a page is told about; everything else the service may send is dropped.
constexpr std::array<std::string_view, 4> kDeliveredNames = {"ping", "changed", "capacity", "reconnect"};

// A retry value counts only as plain decimal digits that fit 64 bits; anything else ("-1", "1e3",
// "", an overflow) is ignored rather than guessed at.
std::optional<std::uint64_t> parse_retry(std::string_view value) {
    // Without this check an empty value would skip the loop and come out as 0, which the caller
    // would then clamp to a 1,000 ms retry.
    if (value.empty()) return std::nullopt;
    std::uint64_t result = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests result * 10 + digit against the maximum without computing it, since the unsigned
        // sum would wrap silently. With result 1844674407370955161, digit 5 still fits (the
        // maximum itself), while digit 6 lowers the bound to 1844674407370955160 and is refused.
        if (result > (UINT64_MAX - digit) / 10) return std::nullopt;
        result = result * 10 + digit;
    }
    return result;
}

// Applies one complete line to the parser. It holds only references, so it lives no longer than
// the parse call that creates it.
class LineHandler {
public:
    LineHandler(SyncEventParser& parser, std::vector<SyncEvent>& out) : m_parser(parser), m_out(out) {}

    Result<void> handle(std::string_view line) {
        // Checked before anything else, so a malformed comment fails too.
        if (!is_valid_utf8(line)) return Err(kSyncInvalidUtf8);
        // Works on the assembled line rather than on the chunk, so a mark split between two chunks
        // is still found.
        if (m_parser.at_stream_start) {
            while (line.starts_with(kByteOrderMark))
                line.remove_prefix(kByteOrderMark.size());
            m_parser.at_stream_start = false;
        }
        if (line.empty()) {
            dispatch();
            return {};
        }
        if (line.front() == ':') return {};
        std::string_view field = line;
        std::string_view value;
        // Only the first colon separates, and one space after it is dropped: "data: a: b" gives
        // the value "a: b". A line without a colon is a field with an empty value, so a bare
        // "data" still adds an empty data line.
        if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
            field = line.substr(0, colon);
            value = line.substr(colon + 1);
            if (value.starts_with(' ')) value.remove_prefix(1);
        }
        if (field == "data") {
            m_parser.data_lines.emplace_back(value);
        } else if (field == "event") {
            // A repeated event line replaces the name, whereas data lines add up.
            m_parser.event_name.assign(value);
        } else if (field == "retry") {
            if (auto retry = parse_retry(value)) {
                // Pushed at once instead of at the blank line, so it precedes its own frame's
                // event. "retry: 50" becomes 1000 and "retry: 900000" becomes 600000.
                m_out.push_back(sync_retry_event(std::clamp(*retry, kMinSyncRetryMs, kMaxSyncRetryMs)));
            }
        }
        return {};
    }

private:
    void dispatch() {
        const bool delivered =
            !m_parser.data_lines.empty() && std::find(kDeliveredNames.begin(), kDeliveredNames.end(),
                                                      m_parser.event_name) != kDeliveredNames.end();
        if (delivered) {
            std::string data;
            for (std::size_t i = 0; i < m_parser.data_lines.size(); ++i) {
                if (i != 0) data.push_back('\n');
                data.append(m_parser.data_lines[i]);
            }
            m_out.push_back(sync_named_event(std::move(m_parser.event_name), std::move(data)));
        }
        // The reset also runs for a dropped frame, so its name and data cannot leak into the next
        // one. After a delivery it also gives the moved-from name a defined, empty value.
        m_parser.event_name.clear();
        m_parser.data_lines.clear();
        m_parser.frame_bytes = 0;
    }

    SyncEventParser& m_parser;
    std::vector<SyncEvent>& m_out;
};

}  // namespace

SyncEvent sync_error_event(std::string code, bool closed) {
    SyncEvent event;
    event.event = "error";
    event.closed = closed;
    event.code = std::move(code);
    return event;
}

SyncEvent sync_named_event(std::string name, std::optional<std::string> data) {
    SyncEvent event;
    event.event = std::move(name);
    event.data = std::move(data);
    return event;
}

SyncEvent sync_retry_event(std::uint64_t retry_ms) {
    SyncEvent event;
    event.event = "retry";
    event.retry_ms = retry_ms;
    return event;
}

std::string serialize_sync_event(const SyncEvent& event) {
    std::string out;
    out.reserve(128);
    out.append("{\"event\":");
    append_json_string(out, event.event);
    if (event.data) {
        out.append(",\"data\":");
        append_json_string(out, *event.data);
    }
    if (event.retry_ms) {
        out.append(",\"retryMs\":");
        out.append(std::to_string(*event.retry_ms));
    }
    // Tests presence, not the flag's value: an event with closed set to false still writes
    // "closed":false.
    if (event.closed) {
        out.append(",\"closed\":");
        out.append(*event.closed ? "true" : "false");
    }
    if (event.code) {
        out.append(",\"code\":");
        append_json_string(out, *event.code);
    }
    out.push_back('}');
    return out;
}

Result<std::vector<SyncEvent>> parse_sync_events(SyncEventParser& parser, std::string_view chunk) {
    std::vector<SyncEvent> out;
    LineHandler handler(parser, out);
    std::size_t i = 0;
    while (i < chunk.size()) {
        if (parser.pending_cr) {
            parser.pending_cr = false;
            // The LF of a CRLF pair, possibly split from its CR by a chunk boundary: neither a line
            // end of its own nor a counted byte.
            if (chunk[i] == '\n') {
                ++i;
                continue;
            }
        }
        // The run of line bytes up to the next line end is taken in one step.
        std::size_t end = i;
        while (end < chunk.size() && chunk[end] != '\n' && chunk[end] != '\r')
            ++end;
        const std::size_t run = end - i;
        // Checked before appending, so the buffered line never grows past the frame limit.
        if (parser.frame_bytes + run > kMaxSyncFrameBytes) return Err(kSyncFrameTooLarge);
        parser.frame_bytes += run;
        parser.line.append(chunk.substr(i, run));
        i = end;
        // The chunk ended inside a line; the part read so far waits in the parser for the next
        // chunk.
        if (i == chunk.size()) break;

        // A line end counts as one byte, CRLF included: "data: x" CRLF CRLF counts 7 + 1 + 1 = 9.
        // The blank line's own end is counted before dispatch resets the total to 0.
        if (++parser.frame_bytes > kMaxSyncFrameBytes) return Err(kSyncFrameTooLarge);
        // A CR ends the line immediately; whether an LF follows is settled at the next byte, so an
        // event never waits for it.
        parser.pending_cr = chunk[i] == '\r';
        ++i;
        TRY(handler.handle(parser.line));
        parser.line.clear();
    }
    return out;
}

Result<std::vector<SyncEvent>> parse_sync_events(SyncEventParser& parser,
                                                 std::span<const std::uint8_t> chunk) {
    return parse_sync_events(parser,
                             std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
}

}  // namespace korvane::session
