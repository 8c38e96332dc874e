// Fuzzes the sync event parser: the input is cut into chunks at points taken from its first bytes,
// and the events must be those of the unsplit stream, each one well-formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "session/sync_stream_parser.h"

namespace {

using korvane::session::SyncEvent;
using korvane::session::SyncEventParser;

// When a chunk fails, `events` still holds what earlier chunks gave, so it is comparable between
// runs only while `error` is empty.
struct Outcome {
    std::vector<SyncEvent> events;
    std::string error;
};

// One parser takes all the chunks in order, so an event may span a cut. The cuts must ascend and
// stay within the body, or `end - start` would wrap around.
Outcome parse_in_chunks(std::string_view body, const std::vector<std::size_t>& cuts) {
    SyncEventParser parser;
    Outcome outcome;
    std::size_t start = 0;
    // The extra pass after the last cut feeds the tail; with no cuts it feeds the whole body at
    // once.
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t end = i < cuts.size() ? cuts[i] : body.size();
        auto events = korvane::session::parse_sync_events(parser, body.substr(start, end - start));
        if (!events) {
            outcome.error = events.error();
            return outcome;
        }
        outcome.events.insert(outcome.events.end(), events->begin(), events->end());
        start = end;
    }
    return outcome;
}

void check_event(const SyncEvent& event) {
    if (event.closed || event.code) std::abort();
    if (event.event == "retry") {
        // A retry event carries only its delay, and the other kinds only their data.
        if (!event.retry_ms || event.data) std::abort();
        if (*event.retry_ms < korvane::session::kMinSyncRetryMs ||
            *event.retry_ms > korvane::session::kMaxSyncRetryMs)
            std::abort();
    } else {
        if (event.event != "ping" && event.event != "changed" && event.event != "capacity" &&
            event.event != "reconnect")
            std::abort();
        if (!event.data || event.retry_ms) std::abort();
        if (!korvane::is_valid_utf8(*event.data)) std::abort();
        if (event.data->size() > korvane::session::kMaxSyncFrameBytes) std::abort();
    }
    const std::string json = korvane::session::serialize_sync_event(event);
    if (json.front() != '{' || json.back() != '}') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Both control bytes must exist, and `size - 2` must not wrap.
    if (size < 2) return 0;
    // The first two bytes choose the cut points; the rest is the body.
    const std::size_t step = data[0] % 16 + 1;
    const std::size_t offset = data[1];
    const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
    std::vector<std::size_t> cuts;
    // First bytes 18 and 7 give step 3 and first cut 1, so a 10-byte body is cut at 1, 4 and 7. A
    // first cut of 0 makes the first chunk empty.
    for (std::size_t cut = offset % step; cut < body.size(); cut += step)
        cuts.push_back(cut);

    const Outcome whole = parse_in_chunks(body, {});
    const Outcome split = parse_in_chunks(body, cuts);
    if (whole.error != split.error) std::abort();
    // After an error the events may rightly differ: the split run can have gathered some before
    // the failing chunk, while the unsplit run has none.
    if (whole.error.empty()) {
        if (whole.events != split.events) std::abort();
        for (const SyncEvent& event : whole.events)
            check_event(event);
    }
    return 0;
}
