// What the transfer and migration benchmarks share: their runs of one iteration each, repeated, timed
// by wall clock and by this process's CPU time, and the fastest of each kept for their closing tables.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

namespace korvane::bench {

// KORVANE_BENCH_REPETITIONS (default 3): runs of each benchmark; the closing table takes the fastest.
inline int repetitions() {
    const char* text = std::getenv("KORVANE_BENCH_REPETITIONS");
    return text && *text ? std::max(1, std::atoi(text)) : 3;
}

// CPU seconds (user and system) of every thread of this process so far.
inline double process_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Fastest wall time and CPU time per benchmark name, for the closing table.
inline std::map<std::string, double> g_best;
inline std::map<std::string, double> g_best_cpu;

// Runs `fn` per iteration, which moves `bytes`: the wall time is the benchmark's time; the CPU time of
// every thread of this process (the application's workers included, a storage process not) is the
// counter "process_cpu_s". On a busy machine the CPU time is the steadier figure, since waiting for a
// time slice adds to every hop between threads.
template <typename Fn>
void timed(benchmark::State& state, const std::string& name, std::uint64_t bytes, Fn fn) {
    double cpu_total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = process_cpu_seconds();
        fn();
        const double cpu = process_cpu_seconds() - cpu_start;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        cpu_total += cpu;
        auto [entry, fresh] = g_best.emplace(name, seconds);
        if (!fresh) entry->second = std::min(entry->second, seconds);
        auto [cpu_entry, cpu_fresh] = g_best_cpu.emplace(name, cpu);
        if (!cpu_fresh) cpu_entry->second = std::min(cpu_entry->second, cpu);
    }
    state.counters["process_cpu_s"] = cpu_total / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// Registers `fn` as the benchmark `name`, one timed iteration per run, repetitions() runs.
template <typename Fn>
benchmark::internal::Benchmark* add_timed(const std::string& name, std::uint64_t bytes, Fn fn) {
    return benchmark::RegisterBenchmark(
               name.c_str(), [name, bytes, fn](benchmark::State& state) { timed(state, name, bytes, fn); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(repetitions());
}

}  // namespace korvane::bench
