// Reading a full 262,144-byte chunk argument and writing one back as an answer. The raw-text path is
// what a payload kept as text gets; the DOM path is a payload parsed into nodes first.

#include <benchmark/benchmark.h>

#include <string>

#include "commands/answer.h"
#include "commands/arguments.h"

namespace korvane::commands {
namespace {

std::string chunk_payload() {
    std::string text = R"({"runId":"0123456789abcdef0123456789abcdef","fileId":3,"offset":0,"bytes":[)";
    for (int i = 0; i < 262144; ++i) {
        if (i) text += ',';
        text += std::to_string((i * 7) % 256);
    }
    text += R"(],"sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"})";
    return text;
}

void BM_ReadChunkFromRawText(benchmark::State& state) {
    const std::string text = chunk_payload();
    for (auto _ : state) {
        const Payload payload = Payload::from_text(text);
        auto bytes = Arguments("desktop_migration_append", payload).bytes("bytes");
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadChunkFromRawText);

void BM_ReadChunkThroughDom(benchmark::State& state) {
    const std::string text = chunk_payload();
    for (auto _ : state) {
        const Payload payload = Payload::from_json(Json::parse(text));
        auto bytes = Arguments("desktop_migration_append", payload).bytes("bytes");
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadChunkThroughDom);

void BM_EncodeChunkAnswer(benchmark::State& state) {
    Bytes chunk(262144);
    for (std::size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<std::uint8_t>(i * 7);
    for (auto _ : state) {
        std::string text = encode_answer(chunk);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_EncodeChunkAnswer);

}  // namespace
}  // namespace korvane::commands

BENCHMARK_MAIN();
