// Reading the arguments of a page message with very many members (1 MB and 8 MB of small members), as
// a page that wants to stall the main thread would send them: the command layer's text path, the
// insertion-ordered DOM that the real backend once built of every message, and nlohmann's plain
// parser on the same text as the reference a linear reader should stay close to.

#include <benchmark/benchmark.h>

#include <string>

#include "base/json.h"
#include "commands/arguments.h"
#include "framework/ipc.h"

namespace korvane::commands {
namespace {

// {"m0":0,"m1":1,...} of about `size` bytes, with the member a command reads at the very end.
std::string many_members(std::size_t size) {
    std::string text = "{";
    for (std::size_t i = 0; text.size() < size; ++i) {
        text += "\"m" + std::to_string(i) + "\":" + std::to_string(i % 1000) + ",";
    }
    text += "\"epoch\":7}";
    return text;
}

const std::string& arguments_of_size(std::int64_t megabytes) {
    static const std::string one = many_members(1 << 20);
    static const std::string eight = many_members(8 << 20);
    return megabytes == 1 ? one : eight;
}

void BM_ArgumentsFromText(benchmark::State& state) {
    const std::string& text = arguments_of_size(state.range(0));
    for (auto _ : state) {
        const Payload payload = Payload::from_text(text);
        auto epoch = Arguments("desktop_local_identity_flushed", payload).u64("epoch");
        benchmark::DoNotOptimize(epoch);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ArgumentsFromText)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

// What the real backend does with a page's message: split the envelope, then read from the payload text.
void BM_PageMessageToArguments(benchmark::State& state) {
    const std::string message = R"({"cmd":"desktop_local_identity_flushed","kind":"json","payload":)" +
                                arguments_of_size(state.range(0)) + "}";
    for (auto _ : state) {
        auto split = fw::split_page_message(message);
        const Payload payload = Payload::borrow_text(split->payload_text);
        auto epoch = Arguments("desktop_local_identity_flushed", payload).u64("epoch");
        benchmark::DoNotOptimize(epoch);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_PageMessageToArguments)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

// An argument that is itself an object of many members, read as a node (an any-JSON-value argument).
void BM_AnyJsonArgumentOfManyMembers(benchmark::State& state) {
    const std::string text = R"({"event":)" + arguments_of_size(state.range(0)) + "}";
    for (auto _ : state) {
        const Payload payload = Payload::from_text(text);
        auto event = Arguments("desktop_record_boot", payload).json("event");
        benchmark::DoNotOptimize(event);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AnyJsonArgumentOfManyMembers)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ArgumentsThroughOrderedDom(benchmark::State& state) {
    const std::string& text = arguments_of_size(state.range(0));
    for (auto _ : state) {
        const Payload payload = Payload::from_json(Json::parse(text));
        auto epoch = Arguments("desktop_local_identity_flushed", payload).u64("epoch");
        benchmark::DoNotOptimize(epoch);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ArgumentsThroughOrderedDom)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_NlohmannParse(benchmark::State& state) {
    const std::string& text = arguments_of_size(state.range(0));
    for (auto _ : state) {
        auto parsed = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvane::commands

BENCHMARK_MAIN();
