// Byte payloads travel between pages and the native side as JSON arrays of integers; a full chunk is
// 262,144 bytes, about 0.9 MB of text. This compares the lean codec (base/json_bytes.h) with a DOM
// round trip through nlohmann and, when `node` is on the PATH, with Node's JSON.parse and
// JSON.stringify on the same kind of text (bench/node_json_bench.js, printed before the table).
// bytes_per_second is JSON text per second. peak_alloc_per_byte is the most heap memory held at once
// during one call, per payload byte.
//
// Run in a Release build:  build-rel/bench/bytes_codec_bench  (KORVANE_BENCH_NODE=0 skips Node)
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_bytes.h"
#include "base/json_members.h"
#include "pattern_bytes.h"

namespace {

// Heap accounting for the peak figures: every allocation of the process goes through here.
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void note_alloc(void* p) {
    if (!p) return;
    std::int64_t live =
        g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed) +
        static_cast<std::int64_t>(malloc_usable_size(p));
    std::int64_t peak = g_peak.load(std::memory_order_relaxed);
    while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
}

}  // namespace

void* operator new(std::size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    note_alloc(p);
    return p;
}
// These replacements own every allocation, so `free` here matches the `malloc` in operator new; g++
// at -O3 inlines this into delete-expressions and then takes the pair for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    if (!p) return;
    g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}
#pragma GCC diagnostic pop
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}

namespace {

constexpr std::size_t kChunk = 262144;

// The same generator as the Node script, so both sides read the same text.
std::vector<std::uint8_t> chunk_bytes() {
    return std::move(korvane::bench::pattern_chunks(1, kChunk).front());
}

const std::vector<std::uint8_t>& bytes() {
    static const auto value = chunk_bytes();
    return value;
}
const std::string& text() {
    static const std::string value = korvane::encode_byte_array(bytes());
    return value;
}

// Runs `fn` once more outside the timing and reports the heap it held at its peak, beyond what was
// live before, per payload byte.
template <typename Fn>
void report_peak(benchmark::State& state, Fn fn) {
    std::int64_t before = g_live.load();
    g_peak.store(before);
    fn();
    state.counters["peak_alloc_per_byte"] = static_cast<double>(g_peak.load() - before) / kChunk;
}

void BM_DecodeOurs(benchmark::State& state) {
    const std::string& t = text();
    for (auto _ : state) {
        auto decoded = korvane::decode_byte_array(t);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
    report_peak(state, [&] { benchmark::DoNotOptimize(korvane::decode_byte_array(t)); });
}
BENCHMARK(BM_DecodeOurs);

// The path a command reader takes: find the member, then decode it.
void BM_SplitMembersThenDecodeOurs(benchmark::State& state) {
    const std::string args =
        "{\"runId\":\"0123456789abcdef0123456789abcdef\",\"fileId\":3,\"offset\":0,\"bytes\":" + text() +
        ",\"sha256\":\"" + std::string(64, 'a') + "\"}";
    for (auto _ : state) {
        auto members = korvane::split_top_level_members(args);
        auto decoded = korvane::decode_byte_array(members->find("bytes")->value);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * args.size()));
}
BENCHMARK(BM_SplitMembersThenDecodeOurs);

template <typename DomJson>
void BM_DecodeDom(benchmark::State& state) {
    const std::string& t = text();
    auto decode = [&] {
        auto dom = DomJson::parse(t);
        return dom.template get<std::vector<std::uint8_t>>();
    };
    for (auto _ : state) {
        auto decoded = decode();
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
    report_peak(state, [&] { benchmark::DoNotOptimize(decode()); });
}
BENCHMARK(BM_DecodeDom<korvane::Json>)->Name("BM_DecodeDom/ordered_json");
BENCHMARK(BM_DecodeDom<nlohmann::json>)->Name("BM_DecodeDom/json");

template <typename DomJson>
void BM_DomParseOnly(benchmark::State& state) {
    const std::string& t = text();
    for (auto _ : state) {
        auto dom = DomJson::parse(t);
        benchmark::DoNotOptimize(dom);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_DomParseOnly<korvane::Json>)->Name("BM_DomParseOnly/ordered_json");
BENCHMARK(BM_DomParseOnly<nlohmann::json>)->Name("BM_DomParseOnly/json");

void BM_EncodeOurs(benchmark::State& state) {
    for (auto _ : state) {
        std::string encoded = korvane::encode_byte_array(bytes());
        benchmark::DoNotOptimize(encoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
    report_peak(state, [&] { benchmark::DoNotOptimize(korvane::encode_byte_array(bytes())); });
}
BENCHMARK(BM_EncodeOurs);

// Dump of a DOM that already exists.
void BM_EncodeDomDump(benchmark::State& state) {
    const korvane::Json dom = bytes();
    for (auto _ : state) {
        std::string encoded = dom.dump();
        benchmark::DoNotOptimize(encoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_EncodeDomDump);

// Building the DOM from the bytes and dumping it, which is what a DOM-based answer would cost.
void BM_EncodeDomBuildAndDump(benchmark::State& state) {
    auto encode = [] { return korvane::Json(bytes()).dump(); };
    for (auto _ : state) {
        std::string encoded = encode();
        benchmark::DoNotOptimize(encoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
    report_peak(state, [&] { benchmark::DoNotOptimize(encode()); });
}
BENCHMARK(BM_EncodeDomBuildAndDump);

void run_node_yardstick() {
    const char* wanted = std::getenv("KORVANE_BENCH_NODE");
    if (wanted && std::string(wanted) == "0") return;
    // The build copies the script beside this executable.
    const std::filesystem::path script =
        std::filesystem::canonical("/proc/self/exe").parent_path() / "node_json_bench.js";
    if (!std::filesystem::exists(script) || std::system("command -v node >/dev/null 2>&1") != 0) {
        std::printf("node or %s not found; skipping the Node figures\n", script.c_str());
        return;
    }
    std::fflush(stdout);
    std::string command = "node '" + script.string() + "'";
    if (std::system(command.c_str()) != 0) std::printf("the Node script failed\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    run_node_yardstick();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
