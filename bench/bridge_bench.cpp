// The HTTP bridge end to end against the loopback fake service, next to the same transfer made with
// plain libcurl: a small GET, 1 MiB and 64 MiB answers, and a 32 MiB request body. The bridge's runs
// include everything a page pays for: the command's argument decoding, the cookie reads on the main
// thread, the checks, the client, the body limits and the JSON answer.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/json_bytes.h"
#include "base/large_buffer.h"
#include "commands/command_table.h"
#include "desktop/desktop_state.h"
#include "desktop/page_urls.h"
#include "desktop/service_environment.h"
#include "desktop/startup_state.h"
#include "framework/headless/headless_app.h"
#include "framework/window.h"
#include "korvane/build_config.h"
#include "session/bridge_commands.h"
#include "session/http_state.h"
#include "support/fake_service.h"

namespace {

using namespace korvane;
namespace answers = test::answers;

constexpr std::size_t kMiB = 1024 * 1024;

std::string service_origin() {
    return std::string("https://") + build_config::kServiceHost;
}

// One application in local entry with a verified session, shared by every benchmark.
class BridgeHarness {
public:
    BridgeHarness() {
        m_service.route("GET", "/api/trpc/small", answers::text(200, R"({"result":{"data":{"json":[]}}})"));
        m_service.route("GET", "/api/trpc/one", answers::body_of_size(kMiB, answers::Framing::ContentLength));
        m_service.route("GET", "/api/trpc/large",
                        answers::body_of_size(64 * kMiB, answers::Framing::ContentLength));
        m_service.route("POST", "/api/trpc/upload",
                        [](const test::RecordedRequest& request, test::ResponseWriter& w) {
                            w.send(200, std::to_string(request.body.size()));
                        });
        m_service.route("GET", "/api/auth/get-session", answers::text(200, R"({"user":{"id":"u1"}})"));

        commands::CommandTable table;
        session::register_bridge_commands(table);
        commands::Dispatcher dispatcher(std::move(table));
        session::SessionServices services;
        services.net = m_service.client_config();
        fw::Builder builder;
        builder.manage(std::make_unique<desktop::DesktopState>());
        builder.manage(std::make_unique<desktop::DesktopStartupState>(fw::MonoClock::now()));
        builder.manage(std::make_unique<session::DesktopHttpState>(std::move(services)));
        builder.invoke_handler(dispatcher.invoke_handler());
        auto harness = headless::HeadlessApp::start(std::move(builder));
        if (!harness) throw std::runtime_error(harness.error());
        m_harness = std::move(*harness);
        m_page = *Url::parse(desktop::local_origin() + "/today");
        if (!fw::WindowBuilder(m_harness->app(), "main", fw::WebviewUrl::external(m_page))
                 .visible(false)
                 .build()) {
            throw std::runtime_error("no main window");
        }
        m_generation = *session::qualify_http_state(m_harness->app(), "u1", service_origin());
        if (!call("/api/auth/get-session", "GET", "").ok()) throw std::runtime_error("verification failed");
    }

    // The command's arguments as a page sends them.
    std::string args(const std::string& path, const std::string& method, const std::string& body_json) const {
        std::string args = R"({"request":{"requestId":"b","generation":)" + std::to_string(m_generation) +
                           R"(,"path":")" + path + R"(","method":")" + method + R"(","headers":[])";
        if (!body_json.empty()) args.append(R"(,"body":)").append(body_json);
        args += "}}";
        return args;
    }
    // One call; the harness copies the text once into the call, as a webview hands a page's message over.
    headless::Answer call(const std::string& args) {
        return m_harness->call("main", m_page, "desktop_http_request", args, std::chrono::seconds(120));
    }
    headless::Answer call(const std::string& path, const std::string& method, const std::string& body_json) {
        return call(args(path, method, body_json));
    }

    const test::FakeService& service() const { return m_service; }

private:
    test::FakeService m_service;
    std::unique_ptr<headless::HeadlessApp> m_harness;
    Url m_page = *Url::parse("korvane://localhost/");
    std::uint64_t m_generation = 0;
};

BridgeHarness& harness() {
    static BridgeHarness instance;
    return instance;
}

// Keeps the answer in memory, as the bridge must before it can encode it; the buffer is sized once
// from Content-Length, as a careful plain client would, so the baseline pays no regrowth.
struct Received {
    CURL* curl = nullptr;
    bool huge_pages = false;
    std::string bytes;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    auto* received = static_cast<Received*>(out);
    if (received->bytes.empty()) {
        curl_off_t length = -1;
        curl_easy_getinfo(received->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length > 0) received->bytes.reserve(static_cast<std::size_t>(length));
        if (received->huge_pages) advise_huge_pages(received->bytes.data(), received->bytes.capacity());
    }
    received->bytes.append(data, size * count);
    return size * count;
}

// The baseline: one fresh libcurl handle per request, as the bridge builds one client per request.
std::size_t plain_curl(const std::string& path, const std::string* body, bool huge_pages = false) {
    const net::NetConfig config = harness().service().client_config();
    Received received;
    received.huge_pages = huge_pages;
    received.curl = curl_easy_init();
    CURL* curl = received.curl;
    const std::string url = service_origin() + path;
    curl_slist* connect_to = nullptr;
    for (const std::string& entry : config.connect_to)
        connect_to = curl_slist_append(connect_to, entry.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
    curl_easy_setopt(curl, CURLOPT_CAINFO, config.ca_bundle_path.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    if (body) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    if (curl_easy_perform(curl) != CURLE_OK) throw std::runtime_error("curl failed");
    curl_slist_free_all(connect_to);
    curl_easy_cleanup(curl);
    return received.bytes.size();
}

void BM_Bridge_Get(benchmark::State& state, const char* path) {
    const std::string args = harness().args(path, "GET", "");
    for (auto _ : state) {
        headless::Answer answer = harness().call(args);
        if (!answer.ok()) state.SkipWithError(answer.error_text().c_str());
        benchmark::DoNotOptimize(answer.result.size());
    }
}

void BM_Curl_Get(benchmark::State& state, const char* path) {
    for (auto _ : state)
        benchmark::DoNotOptimize(plain_curl(path, nullptr));
}

// The bridge asks for huge pages on its large buffers; the same advice for the baseline's buffer
// shows how much of the difference is page faults.
void BM_Curl_GetHugePages(benchmark::State& state, const char* path) {
    for (auto _ : state)
        benchmark::DoNotOptimize(plain_curl(path, nullptr, true));
}

void BM_Bridge_Post32MiB(benchmark::State& state) {
    const std::string args = harness().args("/api/trpc/upload", "POST",
                                            encode_byte_array(std::vector<std::uint8_t>(32 * kMiB, 'a')));
    for (auto _ : state) {
        headless::Answer answer = harness().call(args);
        if (!answer.ok()) state.SkipWithError(answer.error_text().c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 32 * kMiB);
}

void BM_Curl_Post32MiB(benchmark::State& state) {
    const std::string body(32 * kMiB, 'a');
    for (auto _ : state)
        benchmark::DoNotOptimize(plain_curl("/api/trpc/upload", &body));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 32 * kMiB);
}

BENCHMARK_CAPTURE(BM_Bridge_Get, small, "/api/trpc/small")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Curl_Get, small, "/api/trpc/small")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Bridge_Get, one_mib, "/api/trpc/one")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Curl_Get, one_mib, "/api/trpc/one")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Bridge_Get, sixty_four_mib, "/api/trpc/large")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_Curl_Get, sixty_four_mib, "/api/trpc/large")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_Curl_GetHugePages, sixty_four_mib, "/api/trpc/large")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_Bridge_Post32MiB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Curl_Post32MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
