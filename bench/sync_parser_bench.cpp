// Throughput of the sync event parser on typical traffic: change notices with small JSON payloads,
// pings and comments, fed in chunks of the sizes a TLS stream usually delivers; and the JSON form of
// the events it produces.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "session/sync_stream_parser.h"

namespace {

using korvane::session::SyncEventParser;

// About 64 KiB of a busy stream: mostly "changed" frames, a ping and a comment now and then, CRLF in
// every other frame.
std::string typical_stream() {
    std::string body;
    for (int i = 0; body.size() < 65'536; ++i) {
        const char* end = (i % 2 == 0) ? "\n" : "\r\n";
        if (i % 20 == 0) {
            body += std::string(": keep-alive") + end;
            body += std::string("event: ping") + end + "data: " + std::to_string(i) + end + end;
        } else {
            body += std::string("event: changed") + end;
            body += "data: {\"scope\":\"things\",\"id\":\"t_" + std::to_string(100000 + i) +
                    "\",\"version\":" + std::to_string(i * 7) +
                    ",\"title\":\"\xE5\x86\x99\xE6\x8A\xA5\xE5\x91\x8A\"}" + end + end;
        }
    }
    return body;
}

void BM_ParseTypicalStream(benchmark::State& state) {
    const std::string body = typical_stream();
    const auto chunk_size = static_cast<std::size_t>(state.range(0));
    std::size_t events = 0;
    for (auto _ : state) {
        SyncEventParser parser;
        for (std::size_t offset = 0; offset < body.size(); offset += chunk_size) {
            auto parsed = korvane::session::parse_sync_events(
                parser, std::string_view(body).substr(offset, chunk_size));
            if (!parsed) state.SkipWithError("parse failed");
            events += parsed->size();
            benchmark::DoNotOptimize(parsed);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
    state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseTypicalStream)->Arg(16)->Arg(1'024)->Arg(16'384);

void BM_ParseLargeFrame(benchmark::State& state) {
    // One event near the frame limit: the cost is dominated by the line scan and the UTF-8 check.
    const std::string body = "event: changed\ndata: " + std::string(65'000, 'x') + "\n\n";
    for (auto _ : state) {
        SyncEventParser parser;
        auto parsed = korvane::session::parse_sync_events(parser, body);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseLargeFrame);

void BM_SerializeChangedEvent(benchmark::State& state) {
    const auto event = korvane::session::sync_named_event(
        "changed", std::string("{\"scope\":\"things\",\"id\":\"t_100042\",\"version\":294}"));
    for (auto _ : state) {
        std::string json = korvane::session::serialize_sync_event(event);
        benchmark::DoNotOptimize(json);
    }
}
BENCHMARK(BM_SerializeChangedEvent);

}  // namespace

BENCHMARK_MAIN();
