// A record answer for a page that asked for bytes (options.bytes): the UI process takes the record's
// byte arrays out of its text in one pass (IpcReply::resolve, base/json_outline.h) and writes them into
// the answer's memfd. Its yardstick, in the same run: writing the same record's text from its bytes, as
// the command that answered did (the arrays written by append_byte_array, the rest as it stands).
//   write-text         the command's text of the record
//   take-bytes         the arrays taken out of that text: the answer's text and the bytes beside it
//   take-into-memfd    the same, and the bytes written into a new memfd as the answer's list writes them
// Records: {"bytes":[…],"done":false} (an attachment read's answer) of 16 MiB of bytes (about 58 MB of
// text) and of 256 KiB, and a record of 64 byte-array members of 64 KiB each beside other members.
// Each figure is the median of the repetitions, wall time (real_time) beside the CPU time of this
// process; the one-minute load average is printed before and after.
//
//   scripts/bench record_answer_bench --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/json_bytes.h"
#include "base/json_outline.h"
#include "pattern_bytes.h"

namespace {

using korvane::append_byte_array;
using korvane::RecordBytes;
using korvane::take_record_bytes;

double load_average() {
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

// A record's members: each an array of bytes, or a text that stands as it is.
struct Member {
    std::string key;
    std::vector<std::uint8_t> bytes;
    std::string text;  // when not empty, the member's value as it stands
};

std::vector<Member> record_of(std::int64_t kind) {
    std::vector<Member> members;
    if (kind == 2) {
        auto chunks = korvane::bench::pattern_chunks(64, std::size_t{64} << 10);
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            members.push_back({"part" + std::to_string(i), std::move(chunks[i]), {}});
            members.push_back({"name" + std::to_string(i), {}, "\"chunk " + std::to_string(i) + "\""});
        }
        return members;
    }
    const std::size_t size = kind == 0 ? std::size_t{16} << 20 : std::size_t{256} << 10;
    members.push_back({"bytes", std::move(korvane::bench::pattern_chunks(1, size).front()), {}});
    members.push_back({"done", {}, "false"});
    return members;
}

// The record's text as its command writes it.
void write_record(std::string& text, const std::vector<Member>& members) {
    text += '{';
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) text += ',';
        text += '"';
        text += members[i].key;
        text += "\":";
        if (members[i].text.empty()) {
            append_byte_array(text, members[i].bytes);
        } else {
            text += members[i].text;
        }
    }
    text += '}';
}

std::size_t bytes_of(const std::vector<Member>& members) {
    std::size_t total = 0;
    for (const Member& member : members)
        total += member.bytes.size();
    return total;
}

void BM_WriteText(benchmark::State& state) {
    const std::vector<Member> members = record_of(state.range(0));
    std::size_t size = 0;
    for (auto _ : state) {
        std::string text;
        write_record(text, members);
        size = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["text_mb"] = static_cast<double>(size) / 1e6;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_of(members)));
}

// The arrays taken out of the record's text; with `into_memfd`, also written into a memfd as the
// answer's list writes its large buffers (one file, each buffer appended with write()).
void take(benchmark::State& state, bool into_memfd) {
    const std::vector<Member> members = record_of(state.range(0));
    std::string record;
    write_record(record, members);
    for (auto _ : state) {
        std::string text = "3";
        RecordBytes taken;
        if (!take_record_bytes(record, text, taken)) state.SkipWithError("no bytes taken");
        benchmark::DoNotOptimize(taken.arrays.data());
        if (!into_memfd) continue;
        const int fd = memfd_create("record-answer-bench", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        for (const auto& array : taken.arrays) {
            const std::uint8_t* at = array.data();
            std::size_t left = array.size();
            while (left > 0) {
                const ssize_t written = write(fd, at, left);
                if (written <= 0) break;
                at += written;
                left -= static_cast<std::size_t>(written);
            }
        }
        close(fd);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_of(members)));
}

void BM_TakeBytes(benchmark::State& state) {
    take(state, false);
}

void BM_TakeIntoMemfd(benchmark::State& state) {
    take(state, true);
}

void sizes(benchmark::internal::Benchmark* b) {
    b->ArgName("record")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_WriteText)->Apply(sizes);
BENCHMARK(BM_TakeBytes)->Apply(sizes);
BENCHMARK(BM_TakeIntoMemfd)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
    std::printf(
        "load average (1 min) at the start: %.2f; records: 0 = 16 MiB of bytes, 1 = 256 KiB, "
        "2 = 64 members of 64 KiB\n",
        load_average());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("load average (1 min) at the end: %.2f\n", load_average());
    return 0;
}
