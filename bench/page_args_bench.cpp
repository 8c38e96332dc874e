// Reading the arguments of a page message with very many members (1 MB and 8 MB of small members), as
// a page that wants to stall the main thread would send them: the command layer's text path, the
// insertion-ordered DOM that the real backend once built of every message, and nlohmann's plain
// parser on the same text as the reference a linear reader should stay close to.

#include <benchmark/benchmark.h>

#include <string>

#include "base/json.h"
#include "base/json_bytes.h"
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

// A page's 262,144-byte array, sent as a JSON array of integers (about 936 KB of text), from its
// message to the bytes the command reads, next to the decode alone that no IPC layer can avoid: the
// difference is the command layer's own cost for a large argument.
const std::string& byte_array_message() {
    static const std::string message = [] {
        std::string text = R"({"cmd":"bench_bytes","kind":"json","payload":{"data":[)";
        for (int i = 0; i < 262144; ++i) {
            if (i) text += ',';
            text += std::to_string(i * 7 % 256);
        }
        return text + "]}}";
    }();
    return message;
}

void BM_ByteArrayMessageToBytes(benchmark::State& state) {
    const std::string& message = byte_array_message();
    for (auto _ : state) {
        auto split = fw::split_page_message(message);
        const Payload payload = Payload::borrow_text(split->payload_text);
        auto bytes = Arguments("bench_bytes", payload).bytes("data");
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_ByteArrayMessageToBytes)->Unit(benchmark::kMicrosecond);

void BM_ByteArrayDecodeAlone(benchmark::State& state) {
    const std::string& message = byte_array_message();
    // The array alone, as the bare handler meets it: the message ends with its closing "]}}".
    const std::size_t start = message.find('[');
    const std::string_view array(message.data() + start, message.size() - start - 2);
    for (auto _ : state) {
        auto bytes = decode_byte_array(array);
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_ByteArrayDecodeAlone)->Unit(benchmark::kMicrosecond);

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
