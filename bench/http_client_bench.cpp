// How long an abort takes to end a transfer that waits on the network (target: well under 100 ms),
// and the cost of one small request on a fresh connection to the loopback fake service.
#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <stop_token>

#include "net/http_client.h"
#include "support/fake_service.h"

namespace {

using namespace korvane;

net::Request get(std::string url) {
    net::Request request;
    request.url = std::move(url);
    return request;
}

void BM_AbortStalledBody(benchmark::State& state) {
    test::FakeService service;
    service.route("GET", "/stall", test::answers::stall_after_head());
    const auto client = net::HttpClient::create(service.client_config(), {});
    for (auto _ : state) {
        std::stop_source stop;
        auto response = client->send(get(service.local_origin() + "/stall"), stop.get_token());
        if (!response) {
            state.SkipWithError("no head");
            return;
        }
        auto reading =
            std::async(std::launch::async, [&] { return response->read_to_end(stop.get_token()); });
        // Let the reader block in its wait before the abort.
        reading.wait_for(std::chrono::milliseconds(20));
        const auto start = std::chrono::steady_clock::now();
        stop.request_stop();
        reading.wait();
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}
BENCHMARK(BM_AbortStalledBody)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_SmallGet(benchmark::State& state) {
    test::FakeService service;
    service.route("GET", "/small", test::answers::text(200, "ok"));
    const auto client = net::HttpClient::create(service.client_config(), {});
    for (auto _ : state) {
        auto response = client->send(get(service.local_origin() + "/small"));
        if (!response || !response->read_to_end()) {
            state.SkipWithError("request failed");
            return;
        }
    }
}
BENCHMARK(BM_SmallGet)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
