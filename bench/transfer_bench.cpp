// Attachment transfer through the commands, next to the same work done back to back without them.
// One run on the headless backend moves one attachment (256 MiB by default) against the fake object
// storage on loopback, with bytes as JSON arrays of integers in the arguments' and answers' text (the
// route pages took before their bytes went beside the text as Uint8Arrays; the local export as pages
// send it now, from a real page, is bench/gtk_transfer_bench.cpp's):
//   upload:   desktop_attachment_upload_begin/write/finish  vs  decode each chunk's JSON text and PUT
//             the bytes with libcurl as one streamed body
//   download: desktop_attachment_begin/read to the end      vs  GET with libcurl and encode the body as
//             pieces of 262,144 bytes in the read answer's JSON form
//   export:   desktop_local_attachment_begin/write/finish   vs  decode, write, fsync, copy into
//             Downloads in 1 MiB blocks, fsync
// For scale: a plain libcurl PUT and GET of the raw bytes, and `cp` of the file. Afterwards every
// command path runs once more in a fresh process per size (64 MiB and the full size) for its peak
// resident memory, and that run checks the bytes end to end (SHA-256 of what came back).
//
// The storage and the service run in a child process (this program with --serve), so neither their
// copies of the object nor their records of requests count in this process's memory.
//
// Environment: KORVANE_BENCH_TRANSFER_MIB (default 256) the attachment size; KORVANE_BENCH_MEMORY_MIB
// (default "64,<size>", empty skips) the sizes of the memory runs; KORVANE_BENCH_REPETITIONS (default 3).
// Files go under $TMPDIR.
// Run in a Release build:  scripts/bench transfer_bench
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_bytes.h"
#include "base/sha256.h"
#include "bench_support.h"
#include "commands/command_table.h"
#include "desktop/desktop_state.h"
#include "desktop/http_context.h"
#include "desktop/page_urls.h"
#include "desktop/startup_state.h"
#include "framework/headless/headless_app.h"
#include "korvane/build_config.h"
#include "pattern_bytes.h"
#include "session/bridge_commands.h"
#include "session/http_state.h"
#include "support/fake_attachment_service.h"
#include "support/fake_attachment_view.h"
#include "support/fake_object_storage.h"
#include "support/fake_service.h"
#include "support/temp_folder.h"
#include "support/test_values.h"
#include "transfer/download_commands.h"
#include "transfer/download_state.h"
#include "transfer/local_export_commands.h"
#include "transfer/local_export_state.h"
#include "transfer/upload_commands.h"
#include "transfer/upload_state.h"

namespace {

namespace fs = std::filesystem;
using namespace korvane;
using bench::g_best;
using bench::g_best_cpu;
using namespace std::chrono_literals;

constexpr std::size_t kChunk = 262'144;
constexpr std::size_t kPatterns = 16;
constexpr const char* kOwner = "u1";

std::uint64_t env_mib(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

std::uint64_t total_bytes() {
    static const std::uint64_t value = env_mib("KORVANE_BENCH_TRANSFER_MIB", 256) << 20;
    return value;
}

// The attachment is made of kPatterns different chunks in turn, so a misplaced chunk shows in the
// digest while the JSON texts (what a page would hold) are made once.
struct Patterns {
    std::vector<std::vector<std::uint8_t>> bytes;
    std::vector<std::string> json;
    Patterns() {
        for (std::vector<std::uint8_t>& chunk : bench::pattern_chunks(kPatterns, kChunk)) {
            json.push_back(encode_byte_array(chunk));
            bytes.push_back(std::move(chunk));
        }
    }
};
const Patterns& patterns() {
    static const Patterns value;
    return value;
}
std::size_t chunk_count(std::uint64_t size) {
    return static_cast<std::size_t>((size + kChunk - 1) / kChunk);
}
// The bytes of chunk `index` of an attachment of `size` bytes, and their JSON text.
std::span<const std::uint8_t> chunk_bytes(std::uint64_t size, std::size_t index) {
    const std::uint64_t offset = static_cast<std::uint64_t>(index) * kChunk;
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - offset));
    return std::span(patterns().bytes[index % kPatterns]).first(length);
}
std::string chunk_json(std::uint64_t size, std::size_t index) {
    const std::span<const std::uint8_t> bytes = chunk_bytes(size, index);
    if (bytes.size() == kChunk) return patterns().json[index % kPatterns];
    return encode_byte_array(bytes);
}
const std::string& chunk_json_ref(std::uint64_t size, std::size_t index, std::string& scratch) {
    if (static_cast<std::uint64_t>(index + 1) * kChunk <= size) return patterns().json[index % kPatterns];
    scratch = chunk_json(size, index);
    return scratch;
}
std::string expected_sha256(std::uint64_t size) {
    Sha256 hash;
    for (std::size_t i = 0; i < chunk_count(size); ++i)
        hash.update(chunk_bytes(size, i));
    return hash.finish_hex();
}

// ---- The storage and service process ----

// Runs the fake service (session, upload procedures, attachment view) and the fake object storage,
// prints the client settings ("ca <path>", "connect <entry>"..., "ready") and serves until stdin ends.
int serve() {
    test::FakeService service;
    test::FakeObjectStorage storage;
    test::serve_upload_procedures(service, kOwner, test::FakeObjectStorage::host());
    test::FakeAttachmentView view(
        service, [](std::string_view key) { return test::FakeObjectStorage::signed_url(key); });
    service.route("GET", "/api/auth/get-session",
                  test::answers::text(200, R"({"session":{"id":"s1"},"user":{"id":"u1"}})",
                                      {{"Content-Type", "application/json"}}));
    net::NetConfig net = service.client_config();
    storage.merge_into(net);
    std::printf("ca %s\n", net.ca_bundle_path.c_str());
    for (const std::string& entry : net.connect_to)
        std::printf("connect %s\n", entry.c_str());
    std::printf("ready\n");
    std::fflush(stdout);
    char byte;
    while (::read(0, &byte, 1) > 0) {
    }
    return 0;
}

struct Server {
    pid_t pid = -1;
    int input = -1;  // the child's stdin: closing it ends the child
    net::NetConfig net;

    static Server start(const char* self) {
        int to_child[2], from_child[2];
        if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) throw std::runtime_error("pipe");
        Server server;
        server.pid = ::fork();
        if (server.pid == 0) {
            ::dup2(to_child[0], 0);
            ::dup2(from_child[1], 1);
            ::close(to_child[1]);
            ::close(from_child[0]);
            ::execl(self, self, "--serve", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        server.input = to_child[1];
        FILE* out = ::fdopen(from_child[0], "r");
        char line[4096];
        while (std::fgets(line, sizeof line, out)) {
            std::string text(line);
            if (!text.empty() && text.back() == '\n') text.pop_back();
            if (text == "ready") break;
            if (text.rfind("ca ", 0) == 0) server.net.ca_bundle_path = text.substr(3);
            if (text.rfind("connect ", 0) == 0) server.net.connect_to.push_back(text.substr(8));
        }
        std::fclose(out);
        if (server.net.ca_bundle_path.empty()) throw std::runtime_error("the storage process did not start");
        server.net.proxy = net::ProxyPolicy::Direct;
        return server;
    }
    void stop() {
        if (pid <= 0) return;
        ::close(input);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
    }
};

// ---- The application: bridge, upload, download and local export, qualified for kOwner ----

class TransferApp {
public:
    TransferApp(const net::NetConfig& net, const fs::path& home) : m_home(home) {
        commands::CommandTable table;
        session::register_bridge_commands(table);
        transfer::register_upload_commands(table);
        transfer::register_download_commands(table);
        transfer::register_local_export_commands(table);
        commands::Dispatcher dispatcher(std::move(table));

        session::SessionServices services;
        services.net = net;
        services.sweeps.cancel_all_uploads = transfer::cancel_all_uploads;
        services.sweeps.cancel_all_downloads = transfer::cancel_all_downloads;
        services.sweeps.cancel_all_local_exports = transfer::cancel_all_local_exports;
        fw::Builder builder;
        builder.manage(std::make_unique<desktop::DesktopState>());
        builder.manage(std::make_unique<desktop::DesktopStartupState>(fw::MonoClock::now()));
        builder.manage(std::make_unique<session::DesktopHttpState>(std::move(services)));
        desktop::register_http_context_checks(builder, session::http_context_checks());
        builder.manage(std::make_unique<transfer::DesktopUploadState>(net));
        builder.manage(std::make_unique<transfer::DesktopDownloadState>(net));
        builder.manage(std::make_unique<transfer::DesktopLocalAttachmentState>());
        builder.invoke_handler(dispatcher.invoke_handler());
        const std::string home_text = home.string();
        builder.environment([home_text](const std::string& name) -> std::optional<std::string> {
            if (name == "HOME") return home_text;
            if (name == "XDG_CONFIG_HOME") return home_text + "/config";
            if (name == "XDG_DATA_HOME") return home_text + "/data";
            return std::nullopt;
        });
        fs::create_directories(downloads());
        auto harness = headless::HeadlessApp::start(std::move(builder));
        if (!harness) throw std::runtime_error("start: " + harness.error());
        m_harness = std::move(*harness);

        fw::App& app = m_harness->app();
        (void)app.state<desktop::DesktopStartupState>()->phase.with_lock(
            [](desktop::StartupPhase& phase) { phase = desktop::StartupPhase::LocalEntry; });
        test::open_test_window(app, "main", page());
        Result<std::uint64_t> generation =
            session::qualify_http_state(app, kOwner, std::string("https://") + build_config::kServiceHost);
        if (!generation) throw std::runtime_error("qualify: " + generation.error());
        m_generation = *generation;

        // The remote identity the transfers run under: a session cookie checked by the service.
        fw::Cookie cookie;
        cookie.name = "better-auth.session_token";
        cookie.value = "T1";
        cookie.domain = build_config::kServiceHost;
        cookie.host_only = true;
        cookie.path = "/";
        cookie.secure = true;
        if (!m_harness->backend().cookie_jar().set(cookie).has_value()) throw std::runtime_error("cookie");
        Json request{{"requestId", "verify"},
                     {"generation", m_generation},
                     {"path", "/api/auth/get-session"},
                     {"method", "GET"},
                     {"headers", Json::array()}};
        expect_ok(call("desktop_http_request", Json{{"request", request}}.dump()), "verify");
    }

    static Url page() { return test::url_of(desktop::local_origin() + "/today"); }
    fs::path downloads() const { return m_home / "Downloads"; }
    fs::path data() const { return m_home / "data"; }

    headless::Answer call(const std::string& command, const std::string& args) {
        auto pending = m_harness->invoke("main", std::nullopt, command, args);
        auto answer = headless::wait_for(pending, 600s);
        if (!answer) throw std::runtime_error(command + " was not answered");
        return *answer;
    }
    static const headless::Answer& expect_ok(const headless::Answer& answer, const std::string& what) {
        if (!answer.ok()) throw std::runtime_error(what + ": " + answer.error_text() + answer.error.dump());
        return answer;
    }
    std::string generation_member() const { return "\"generation\":" + std::to_string(m_generation); }

    // A page's writes of every chunk of `size` bytes to `command`: the arguments `head` (an unclosed
    // object) with the chunk's offset and bytes.
    void write_chunks(const std::string& command, const std::string& head, std::uint64_t size,
                      const std::string& what) {
        std::string args, scratch;
        for (std::size_t i = 0; i < chunk_count(size); ++i) {
            const std::string& bytes = chunk_json_ref(size, i, scratch);
            args.clear();
            args.append(head)
                .append(",\"offset\":")
                .append(std::to_string(static_cast<std::uint64_t>(i) * kChunk))
                .append(",\"bytes\":")
                .append(bytes)
                .append("}");
            expect_ok(call(command, args), what);
        }
    }

    // A page's upload of `size` bytes as attachment `attachment_id`; answers the storage key.
    std::string upload(const std::string& attachment_id, std::uint64_t size) {
        const std::string id = "up-" + attachment_id;
        const std::string head = "{" + generation_member() + ",\"uploadId\":\"" + id + "\"";
        Json metadata{{"thingId", "t1"},
                      {"attachmentId", attachment_id},
                      {"fileName", "bench.bin"},
                      {"contentType", "application/octet-stream"},
                      {"size", size}};
        expect_ok(call("desktop_attachment_upload_begin", head + ",\"metadata\":" + metadata.dump() + "}"),
                  "upload begin");
        write_chunks("desktop_attachment_upload_write", head, size, "upload write");
        headless::Answer finished = call("desktop_attachment_upload_finish", head + "}");
        expect_ok(finished, "upload finish");
        return finished.value().get<std::string>();
    }

    // A page's download of `key` to its end; `on_piece` sees each answer's JSON text. Answers the bytes
    // announced by the pieces' texts (their count is checked by the caller).
    template <typename OnPiece>
    void download(const std::string& id, const std::string& key, OnPiece on_piece) {
        const std::string head = "{" + generation_member() + ",\"downloadId\":\"" + id + "\"";
        expect_ok(call("desktop_attachment_begin", head + ",\"storageKey\":" + Json(key).dump() + "}"),
                  "download begin");
        const std::string read_args = head + "}";
        for (;;) {
            headless::Answer piece = call("desktop_attachment_read", read_args);
            expect_ok(piece, "download read");
            if (on_piece(piece.result)) return;
        }
    }

    // A page's local export of `size` bytes into Downloads; answers nothing, the copy is in downloads().
    void local_export(std::uint64_t size) {
        Json begin{{"generation", m_generation}, {"name", "bench.bin"}, {"size", size}, {"download", true}};
        headless::Answer begun = call("desktop_local_attachment_begin", begin.dump());
        expect_ok(begun, "export begin");
        const std::string id = begun.value().at("id").get<std::string>();
        const std::string head = "{" + generation_member() + ",\"id\":\"" + id + "\"";
        write_chunks("desktop_local_attachment_write", head, size, "export write");
        expect_ok(call("desktop_local_attachment_finish", head + "}"), "export finish");
    }

private:
    fs::path m_home;
    std::unique_ptr<headless::HeadlessApp> m_harness;
    std::uint64_t m_generation = 0;
};

// Whether a read answer is the final piece; a piece's bytes text is between `{"bytes":` and `,"done"`.
bool is_final(const std::string& text) {
    static constexpr std::string_view kEnd = ",\"done\":true}";
    return std::string_view(text).ends_with(kEnd);
}
std::string_view piece_bytes_text(const std::string& text) {
    const std::size_t start = std::string_view("{\"bytes\":").size();
    const std::size_t end = text.rfind(",\"done\":");
    return std::string_view(text).substr(start, end - start);
}

// ---- The baselines: libcurl and file calls, no command layer ----

struct Curl {
    CURL* handle = curl_easy_init();
    curl_slist* connect = nullptr;
    curl_slist* headers = nullptr;
    explicit Curl(const net::NetConfig& net, const std::string& url) {
        for (const std::string& entry : net.connect_to)
            connect = curl_slist_append(connect, entry.c_str());
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle, CURLOPT_CAINFO, net.ca_bundle_path.c_str());
        curl_easy_setopt(handle, CURLOPT_CONNECT_TO, connect);
        curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    }
    ~Curl() {
        curl_easy_cleanup(handle);
        curl_slist_free_all(connect);
        curl_slist_free_all(headers);
    }
    void perform(const char* what) {
        const CURLcode code = curl_easy_perform(handle);
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        if (code != CURLE_OK || status != 200)
            throw std::runtime_error(std::string(what) + ": " + curl_easy_strerror(code) + " status " +
                                     std::to_string(status));
    }
};

// A PUT of `size` bytes whose body is produced by `next`: fills the buffer it is given with the next
// bytes of the body (at most the given room) and answers their count.
template <typename Next>
void curl_put(const net::NetConfig& net, const std::string& key, std::uint64_t size, Next next) {
    Curl curl(net, test::FakeObjectStorage::signed_url(key));
    curl.headers = curl_slist_append(curl.headers, "Content-Type: application/octet-stream");
    curl.headers = curl_slist_append(curl.headers, "Expect:");
    curl.headers = curl_slist_append(curl.headers, "Accept:");
    curl_easy_setopt(curl.handle, CURLOPT_HTTPHEADER, curl.headers);
    curl_easy_setopt(curl.handle, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl.handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(curl.handle, CURLOPT_READDATA, &next);
    curl_easy_setopt(
        curl.handle, CURLOPT_READFUNCTION,
        +[](char* buffer, size_t item, size_t count, void* data) -> size_t {
            return (*static_cast<Next*>(data))(buffer, item * count);
        });
    curl.perform("PUT");
}

// Decodes each chunk's JSON text as it is needed and streams the bytes out.
void baseline_upload(const net::NetConfig& net, const std::string& key, std::uint64_t size) {
    std::vector<std::uint8_t> current;
    std::size_t at = 0, next_chunk = 0;
    std::string scratch;
    curl_put(net, key, size, [&](char* buffer, std::size_t room) -> std::size_t {
        if (at == current.size()) {
            if (next_chunk == chunk_count(size)) return 0;
            auto decoded = decode_byte_array(chunk_json_ref(size, next_chunk++, scratch));
            if (!decoded) return CURL_READFUNC_ABORT;
            current = std::move(*decoded);
            at = 0;
        }
        const std::size_t count = std::min(room, current.size() - at);
        std::memcpy(buffer, current.data() + at, count);
        at += count;
        return count;
    });
}

// The raw bytes, no JSON.
void plain_upload(const net::NetConfig& net, const std::string& key, std::uint64_t size) {
    std::uint64_t sent = 0;
    curl_put(net, key, size, [&](char* buffer, std::size_t room) -> std::size_t {
        const std::size_t index = static_cast<std::size_t>(sent / kChunk);
        if (sent == size) return 0;
        const std::span<const std::uint8_t> chunk = chunk_bytes(size, index);
        const std::size_t in_chunk = static_cast<std::size_t>(sent % kChunk);
        const std::size_t count = std::min(room, chunk.size() - in_chunk);
        std::memcpy(buffer, chunk.data() + in_chunk, count);
        sent += count;
        return count;
    });
}

template <typename OnData>
std::uint64_t curl_get(const net::NetConfig& net, const std::string& key, OnData on_data) {
    Curl curl(net, test::FakeObjectStorage::signed_url(key));
    curl_easy_setopt(curl.handle, CURLOPT_WRITEDATA, &on_data);
    curl_easy_setopt(
        curl.handle, CURLOPT_WRITEFUNCTION, +[](char* data, size_t item, size_t count, void* user) -> size_t {
            (*static_cast<OnData*>(user))(data, item * count);
            return item * count;
        });
    curl.perform("GET");
    curl_off_t length = 0;
    curl_easy_getinfo(curl.handle, CURLINFO_SIZE_DOWNLOAD_T, &length);
    return static_cast<std::uint64_t>(length);
}

// Gathers the body into pieces of 262,144 bytes and writes each as the read answer's JSON text.
std::uint64_t baseline_download(const net::NetConfig& net, const std::string& key) {
    std::vector<std::uint8_t> piece;
    piece.reserve(kChunk);
    std::string answer;
    std::uint64_t answered = 0;
    auto emit = [&](bool done) {
        answer.clear();
        answer.append("{\"bytes\":");
        append_byte_array(answer, piece);
        answer.append(done ? ",\"done\":true}" : ",\"done\":false}");
        benchmark::DoNotOptimize(answer.data());
        answered += answer.size();
        piece.clear();
    };
    const std::uint64_t got = curl_get(net, key, [&](const char* data, std::size_t size) {
        while (size > 0) {
            const std::size_t take = std::min(size, kChunk - piece.size());
            piece.insert(piece.end(), data, data + take);
            data += take;
            size -= take;
            if (piece.size() == kChunk) emit(false);
        }
    });
    if (!piece.empty()) emit(false);
    emit(true);
    benchmark::DoNotOptimize(answered);
    return got;
}

std::uint64_t plain_download(const net::NetConfig& net, const std::string& key) {
    return curl_get(net, key, [](const char* data, std::size_t) { benchmark::DoNotOptimize(data); });
}

void write_all(int fd, const void* data, std::size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t wrote = ::write(fd, at, size);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("write failed");
        }
        at += wrote;
        size -= static_cast<std::size_t>(wrote);
    }
}

// Decode and write each chunk to a staging file, fsync it, copy it into Downloads in 1 MiB blocks and
// fsync the copy: the local export's file work without the commands.
void baseline_export(const fs::path& staging, const fs::path& target, std::uint64_t size) {
    const int staged = ::open(staging.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (staged < 0) throw std::runtime_error("cannot create " + staging.string());
    std::string scratch;
    for (std::size_t i = 0; i < chunk_count(size); ++i) {
        auto decoded = decode_byte_array(chunk_json_ref(size, i, scratch));
        if (!decoded) throw std::runtime_error("decode");
        write_all(staged, decoded->data(), decoded->size());
    }
    if (::fsync(staged) != 0) throw std::runtime_error("fsync");
    ::lseek(staged, 0, SEEK_SET);
    const int copy = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (copy < 0) throw std::runtime_error("cannot create " + target.string());
    std::vector<char> block(1 << 20);
    for (;;) {
        const ssize_t got = ::read(staged, block.data(), block.size());
        if (got < 0) throw std::runtime_error("read");
        if (got == 0) break;
        write_all(copy, block.data(), static_cast<std::size_t>(got));
    }
    if (::fsync(copy) != 0) throw std::runtime_error("fsync");
    ::close(copy);
    ::close(staged);
}

// ---- The runs ----

struct Context {
    Server server;
    std::unique_ptr<test::TempFolder> home;
    std::unique_ptr<TransferApp> app;
    std::string stored_key;  // an object of total_bytes() in the storage
    int next_id = 0;
};
Context* g_context = nullptr;

void remove_folder_content(const fs::path& folder) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        fs::remove_all(entry.path(), error);
}

void register_runs() {
    const std::uint64_t size = total_bytes();
    auto add = [size](const std::string& name, auto fn) {
        bench::add_timed(name, size, fn)->ReportAggregatesOnly(false);
    };
    add("upload/commands", [size] {
        Context& c = *g_context;
        c.stored_key = c.app->upload("a" + std::to_string(c.next_id++), size);
    });
    add("upload/decode+libcurl",
        [size] { baseline_upload(g_context->server.net, "things/u1/t1/baseline", size); });
    add("upload/plain_libcurl", [size] { plain_upload(g_context->server.net, "things/u1/t1/plain", size); });
    add("download/commands", [] {
        Context& c = *g_context;
        std::uint64_t text = 0;
        c.app->download("d" + std::to_string(c.next_id++), c.stored_key, [&](const std::string& piece) {
            text += piece.size();
            return is_final(piece);
        });
        benchmark::DoNotOptimize(text);
    });
    add("download/libcurl+encode", [size] {
        if (baseline_download(g_context->server.net, g_context->stored_key) != size)
            throw std::runtime_error("short download");
    });
    add("download/plain_libcurl", [size] {
        if (plain_download(g_context->server.net, g_context->stored_key) != size)
            throw std::runtime_error("short download");
    });
    add("export/commands", [size] {
        Context& c = *g_context;
        c.app->local_export(size);
        remove_folder_content(c.app->downloads());
    });
    add("export/decode+write+fsync+copy+fsync", [size] {
        Context& c = *g_context;
        fs::create_directories(c.app->data() / "baseline");
        baseline_export(c.app->data() / "baseline" / "payload.part", c.app->downloads() / "bench.bin", size);
        remove_folder_content(c.app->data() / "baseline");
        remove_folder_content(c.app->downloads());
    });
    add("export/cp", [size] {
        Context& c = *g_context;
        static bool made = false;
        const fs::path source = c.app->data() / "cp-source.bin";
        if (!made) {
            const int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            for (std::size_t i = 0; i < chunk_count(size); ++i) {
                const auto bytes = chunk_bytes(size, i);
                write_all(fd, bytes.data(), bytes.size());
            }
            ::fsync(fd);
            ::close(fd);
            made = true;
        }
        const std::string command =
            "cp '" + source.string() + "' '" + (c.app->downloads() / "bench.bin").string() + "'";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("cp failed");
        remove_folder_content(c.app->downloads());
    });
}

// ---- Peak memory: one command path in a process of its own ----

std::uint64_t status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10);
    }
    return 0;
}

// argv: --memory <path> <size> <key> <ca> <connect>... Prints "<rss before> <peak> <check>" in KiB.
int memory_run(int argc, char** argv) {
    const std::string path = argv[2];
    const std::uint64_t size = std::strtoull(argv[3], nullptr, 10);
    const std::string key = argv[4];
    net::NetConfig net;
    net.ca_bundle_path = argv[5];
    for (int i = 6; i < argc; ++i)
        net.connect_to.push_back(argv[i]);
    net.proxy = net::ProxyPolicy::Direct;
    (void)patterns();
    test::TempFolder home("korvane-transfer-bench");
    std::string check = "-";
    std::uint64_t before = 0;
    {
        TransferApp app(net, home.path());
        before = status_kib("VmRSS:");
        if (path == "upload") {
            check = app.upload(key, size);  // the key the download run reads back
        } else if (path == "download") {
            Sha256 hash;
            std::uint64_t count = 0;
            app.download("m1", key, [&](const std::string& piece) {
                auto bytes = decode_byte_array(piece_bytes_text(piece));
                if (!bytes) throw std::runtime_error("not a piece");
                hash.update(*bytes);
                count += bytes->size();
                return is_final(piece);
            });
            check =
                count == size && hash.finish_hex() == expected_sha256(size) ? "sha256-ok" : "SHA256-MISMATCH";
        } else {
            app.local_export(size);
            std::ifstream in(app.downloads() / "bench.bin", std::ios::binary);
            Sha256 hash;
            std::vector<char> block(1 << 20);
            std::uint64_t count = 0;
            while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
                hash.update(std::string_view(block.data(), static_cast<std::size_t>(in.gcount())));
                count += static_cast<std::uint64_t>(in.gcount());
            }
            check =
                count == size && hash.finish_hex() == expected_sha256(size) ? "sha256-ok" : "SHA256-MISMATCH";
        }
    }
    std::printf("%llu %llu %s\n", static_cast<unsigned long long>(before),
                static_cast<unsigned long long>(status_kib("VmHWM:")), check.c_str());
    return 0;
}

std::vector<std::uint64_t> memory_sizes() {
    const char* text = std::getenv("KORVANE_BENCH_MEMORY_MIB");
    std::string list = text ? text : "64," + std::to_string(total_bytes() >> 20);
    std::vector<std::uint64_t> sizes;
    std::stringstream in(list);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty()) sizes.push_back(std::strtoull(item.c_str(), nullptr, 10) << 20);
    return sizes;
}

void memory_table(const char* self, const net::NetConfig& net) {
    const std::vector<std::uint64_t> sizes = memory_sizes();
    if (sizes.empty()) return;
    std::printf("\nPeak resident memory of a process that runs one command path once (KiB)\n");
    std::printf("%-10s %10s %14s %12s %12s  %s\n", "path", "MiB", "rss_at_start", "peak", "peak-start",
                "end-to-end check");
    for (const std::uint64_t size : sizes) {
        const std::string key = "things/u1/t1/mem" + std::to_string(size >> 20);
        for (const char* path : {"upload", "download", "export"}) {
            std::string command = std::string("'") + self + "' --memory " + path + " " +
                                  std::to_string(size) + " " +
                                  (std::string(path) == "upload" ? "mem" + std::to_string(size >> 20) : key) +
                                  " '" + net.ca_bundle_path + "'";
            for (const std::string& entry : net.connect_to)
                command += " '" + entry + "'";
            FILE* out = ::popen(command.c_str(), "r");
            char line[512] = {};
            const bool got = out && std::fgets(line, sizeof line, out);
            if (out) ::pclose(out);
            unsigned long long before = 0, peak = 0;
            char check[128] = {};
            if (!got || std::sscanf(line, "%llu %llu %127s", &before, &peak, check) != 3) {
                std::printf("%-10s %10llu  failed\n", path, static_cast<unsigned long long>(size >> 20));
                continue;
            }
            std::printf("%-10s %10llu %14llu %12llu %12llu  %s\n", path,
                        static_cast<unsigned long long>(size >> 20), before, peak, peak - before, check);
        }
    }
}

void summary_table() {
    std::printf(
        "\nBest of the repetitions, %llu MiB. Wall: MiB/s and command time / back-to-back time (goal <= "
        "1.3x). CPU: process CPU seconds of the command path / of the back-to-back work.\n",
        static_cast<unsigned long long>(total_bytes() >> 20));
    std::printf("%-9s %14s %14s %14s %10s %10s %10s\n", "path", "commands", "back-to-back", "plain/cp",
                "wall", "cpu_cmd_s", "cpu_ratio");
    auto row = [](const char* path, const std::string& command, const std::string& baseline,
                  const std::string& plain) {
        if (!g_best.count(command) || !g_best.count(baseline)) return;
        const double mib = static_cast<double>(total_bytes()) / (1 << 20);
        std::printf("%-9s %8.0f MiB/s %8.0f MiB/s %8.0f MiB/s %9.2fx %10.2f %9.2fx\n", path,
                    mib / g_best[command], mib / g_best[baseline],
                    g_best.count(plain) ? mib / g_best[plain] : 0.0, g_best[command] / g_best[baseline],
                    g_best_cpu[command],
                    g_best_cpu[baseline] > 0 ? g_best_cpu[command] / g_best_cpu[baseline] : 0.0);
    };
    row("upload", "upload/commands", "upload/decode+libcurl", "upload/plain_libcurl");
    row("download", "download/commands", "download/libcurl+encode", "download/plain_libcurl");
    row("export", "export/commands", "export/decode+write+fsync+copy+fsync", "export/cp");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--serve") return serve();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (argc >= 6 && std::string(argv[1]) == "--memory") return memory_run(argc, argv);

    benchmark::Initialize(&argc, argv);
    const std::string self = fs::canonical("/proc/self/exe").string();
    Context context;
    context.server = Server::start(self.c_str());
    g_context = &context;
    int code = 0;
    try {
        (void)patterns();
        context.home = std::make_unique<test::TempFolder>("korvane-transfer-bench");
        context.app = std::make_unique<TransferApp>(context.server.net, context.home->path());
        // The downloads read an object the commands stored.
        context.stored_key = context.app->upload("seed", total_bytes());
        register_runs();
        benchmark::RunSpecifiedBenchmarks();
        summary_table();
        context.app.reset();
        memory_table(self.c_str(), context.server.net);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "transfer_bench: %s\n", error.what());
        code = 1;
    }
    context.app.reset();
    context.server.stop();
    benchmark::Shutdown();
    return code;
}
