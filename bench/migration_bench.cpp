// The migration's chunk traffic through the command surface on the headless backend.
//   append: `desktop_migration_append` of one blob (1 GiB by default) in chunks of 262,144 bytes sent
//           as JSON arrays of integers in the arguments' text, with the chunk's SHA-256 (the route of
//           the source page before its chunks went as Uint8Arrays beside the text; the append as the
//           page sends it now, from a real page, is bench/gtk_transfer_bench.cpp's), next to OpenSSL
//           SHA-256 over the bytes, the byte-array decoder alone on the same texts, decode +
//           SHA-256 + append + fsync back to back, and Node doing the same append
//           (bench/node_migration_bench.js: JSON.parse, crypto SHA-256, appendFile and fsync per
//           chunk). Once on tmpfs (/dev/shm) and once on disk ($TMPDIR or /var/tmp).
//   read:   `desktop_migration_read_chunk` of the same blob, staged and read after the restart, into
//           the answer's JSON text (a target page that asks for bytes gets them beside the text
//           instead), next to Node's JSON.stringify of the same arrays.
// Then the command path runs again in a process of its own per size for its peak resident memory.
//
// Environment: KORVANE_BENCH_MIGRATION_MIB (default 1024) the blob size; KORVANE_BENCH_MEMORY_MIB
// (default "256,<size>", empty skips) the sizes of the memory runs; KORVANE_BENCH_DISK (default
// $TMPDIR or /var/tmp) the folder on disk; KORVANE_BENCH_NODE=0 skips Node; KORVANE_BENCH_REPETITIONS
// (default 3).
// Run in a Release build:  scripts/bench migration_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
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
#include <map>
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
#include "desktop/page_urls.h"
#include "desktop/service_environment.h"
#include "desktop/startup_phase.h"
#include "desktop/startup_state.h"
#include "framework/headless/headless_app.h"
#include "migration/manifest_outline.h"
#include "migration/migration_app.h"
#include "migration/migration_control_commands.h"
#include "migration/migration_store.h"
#include "migration/run_state.h"
#include "migration/source_commands.h"
#include "migration/target_commands.h"
#include "pattern_bytes.h"
#include "support/test_values.h"

namespace {

namespace fs = std::filesystem;
using namespace korvane;
using bench::g_best;
using bench::g_best_cpu;
using namespace std::chrono_literals;

constexpr std::size_t kChunk = 262'144;
constexpr std::size_t kPatterns = 16;
constexpr const char* kOwner = "user-1";
constexpr const char* kSource = "offline-migration-source";
constexpr const char* kTarget = "offline-migration-target";

std::uint64_t total_bytes() {
    static const std::uint64_t value = [] {
        const char* text = std::getenv("KORVANE_BENCH_MIGRATION_MIB");
        return (text && *text ? std::strtoull(text, nullptr, 10) : 1024) << 20;
    }();
    return value;
}

// The blob is made of kPatterns different full chunks in turn (the same generator as
// node_migration_bench.js), so a misplaced chunk shows while the page's texts are made once.
struct Patterns {
    std::vector<std::vector<std::uint8_t>> bytes;
    std::vector<std::string> json;
    std::vector<std::string> sha256;
    Patterns() {
        for (std::vector<std::uint8_t>& chunk : bench::pattern_chunks(kPatterns, kChunk)) {
            json.push_back(encode_byte_array(chunk));
            sha256.push_back(sha256_hex(std::span<const std::uint8_t>(chunk)));
            bytes.push_back(std::move(chunk));
        }
    }
};
const Patterns& patterns() {
    static const Patterns value;
    return value;
}
// Sizes are whole chunks: MiB multiples.
std::size_t chunk_count(std::uint64_t size) {
    return static_cast<std::size_t>(size / kChunk);
}

// A folder of its own under `base`, removed with its content.
class Folder {
public:
    explicit Folder(const fs::path& base) {
        std::string pattern = (base / "korvane-migration-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("cannot make a folder under " + base.string());
        m_path = pattern;
    }
    ~Folder() {
        std::error_code error;
        fs::remove_all(m_path, error);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// ---- The application: migration, start-up and desktop states with the control, source and target
// commands, on private folders that outlive a restart ----

class MigrationApp {
public:
    explicit MigrationApp(fs::path home) : m_home(std::move(home)) { start(); }

    void start() {
        m_harness.reset();
        commands::CommandTable table;
        migration::register_migration_control_commands(table);
        migration::register_migration_source_commands(table);
        migration::register_migration_target_commands(table);
        commands::Dispatcher dispatcher(std::move(table));
        fw::Builder builder;
        builder.manage(std::make_unique<desktop::DesktopState>());
        builder.manage(std::make_unique<migration::DesktopMigrationState>(migration::kRandomSource));
        builder.manage(std::make_unique<desktop::DesktopStartupState>(fw::MonoClock::now()));
        builder.invoke_handler(dispatcher.invoke_handler());
        const std::string home = m_home.string();
        builder.environment([home](const std::string& name) -> std::optional<std::string> {
            if (name == "XDG_CONFIG_HOME") return home + "/config";
            if (name == "XDG_DATA_HOME") return home + "/data";
            return std::nullopt;
        });
        auto harness = headless::HeadlessApp::start(std::move(builder));
        if (!harness) throw std::runtime_error("start: " + harness.error());
        m_harness = std::move(*harness);
    }

    fw::App& app() { return m_harness->app(); }

    // The source side: a cold start that may fall back (no shipped start does this), the source
    // window on the service's page, and a new run.
    void begin() {
        auto& startup = *app().state<desktop::DesktopStartupState>();
        (void)startup.phase.with_lock(
            [](desktop::StartupPhase& phase) { phase = desktop::StartupPhase::ColdStart; });
        (void)startup.startup_status.with_lock(
            [](desktop::StartupStatus& status) { status.fallback_allowed = true; });
        test::open_test_window(
            app(), kSource, test::url_of(desktop::service_origin(app()) + migration::kMigrationSourcePath));
        Json session{{"user", Json{{"id", kOwner}, {"email", "someone@korvane.example"}}},
                     {"session", Json{{"userId", kOwner}, {"expiresAt", "2027-01-01T00:00:00.000Z"}}}};
        const headless::Answer answer = call(kSource, "desktop_migration_begin",
                                             Json{{"ownerId", kOwner}, {"localSession", session}}.dump());
        m_run = answer.value().get<std::string>();
        m_session = session;
    }

    headless::Answer call(const char* label, const std::string& command, const std::string& args) {
        auto pending = m_harness->invoke(label, std::nullopt, command, args);
        auto answer = headless::wait_for(pending, 600s);
        if (!answer) throw std::runtime_error(command + " was not answered");
        if (!answer->ok()) throw std::runtime_error(command + ": " + answer->error.dump());
        return *answer;
    }

    // The page's appends of blob 0, `size` bytes.
    void append_blob(std::uint64_t size) {
        const std::string head = R"({"runId":")" + m_run + R"(","fileId":0,"offset":)";
        std::string args;
        for (std::size_t i = 0; i < chunk_count(size); ++i) {
            args.clear();
            args.append(head)
                .append(std::to_string(static_cast<std::uint64_t>(i) * kChunk))
                .append(R"(,"bytes":)")
                .append(patterns().json[i % kPatterns])
                .append(R"(,"sha256":")")
                .append(patterns().sha256[i % kPatterns])
                .append("\"}");
            call(kSource, "desktop_migration_append", args);
        }
    }

    // The manifest of an account holding that one blob, appended and staged; then the restart and the
    // target page's reading of the manifest.
    void stage_and_restart(std::uint64_t size) {
        Json tables = Json::array();
        for (std::string_view name : migration::kRequiredManifestTables) {
            tables.push_back(Json{{"name", name},
                                  {"keyPath", "id"},
                                  {"autoIncrement", false},
                                  {"indexes", Json::array()},
                                  {"records", Json::array()}});
        }
        // The chunk list is written as text: a node per entry would put the bench's own memory, growing
        // with the blob, into the peak of the memory run.
        std::string chunks = "[";
        for (std::size_t i = 0; i < chunk_count(size); ++i) {
            if (i > 0) chunks += ',';
            chunks += R"({"offset":)" + std::to_string(static_cast<std::uint64_t>(i) * kChunk) +
                      R"(,"size":262144,"sha256":")" + patterns().sha256[i % kPatterns] + "\"}";
        }
        chunks += "]";
        Json manifest{{"schemaVersion", 1},
                      {"databaseVersion", 180},
                      {"ownerId", kOwner},
                      {"tables", tables},
                      {"localStorage", Json{{std::string(migration::kLocalStorageOwnerKey), kOwner}}},
                      {"blobs", "@blobs@"}};
        std::string text = manifest.dump();
        text.replace(
            text.find("\"@blobs@\""), 9,
            R"([{"id":0,"size":)" + std::to_string(size) + R"(,"type":"","chunks":)" + chunks + "}]");
        for (std::size_t offset = 0; offset < text.size(); offset += kChunk) {
            const std::string_view piece = std::string_view(text).substr(offset, kChunk);
            const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(piece.data()),
                                                      piece.size());
            call(kSource, "desktop_migration_append_manifest",
                 R"({"runId":")" + m_run + R"(","offset":)" + std::to_string(offset) + R"(,"bytes":)" +
                     encode_byte_array(bytes) + R"(,"sha256":")" + sha256_hex(piece) + "\"}");
        }
        const Json descriptor{{"size", text.size()}, {"sha256", sha256_hex(text)}};
        call(kSource, "desktop_migration_stage", Json{{"runId", m_run}, {"descriptor", descriptor}}.dump());

        (void)m_harness->invoke(kSource, std::nullopt, "desktop_migration_source_restart",
                                Json{{"runId", m_run}}.dump());
        if (!m_harness->wait_for_exit(60s))
            throw std::runtime_error("the source restart did not end the run");
        start();
        test::open_test_window(app(), kTarget,
                               test::url_of(desktop::local_origin() + migration::kMigrationTargetPath));
        call(kTarget, "desktop_migration_target_context", "{}");
        call(kTarget, "desktop_migration_read_manifest", Json{{"runId", m_run}}.dump());
    }

    // The target page's reads of blob 0; `on_answer` sees each answer's JSON text.
    template <typename OnAnswer>
    void read_blob(std::uint64_t size, OnAnswer on_answer) {
        const std::string head = R"({"runId":")" + m_run + R"(","fileId":0,"length":262144,"offset":)";
        for (std::size_t i = 0; i < chunk_count(size); ++i) {
            const headless::Answer answer =
                call(kTarget, "desktop_migration_read_chunk",
                     head + std::to_string(static_cast<std::uint64_t>(i) * kChunk) + "}");
            on_answer(i, answer.result);
        }
    }

private:
    fs::path m_home;
    std::unique_ptr<headless::HeadlessApp> m_harness;
    std::string m_run;
    Json m_session;
};

// ---- Back to back, without the commands ----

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

void sha256_only(std::uint64_t size) {
    for (std::size_t i = 0; i < chunk_count(size); ++i)
        benchmark::DoNotOptimize(sha256(std::span<const std::uint8_t>(patterns().bytes[i % kPatterns])));
}

void decode_only(std::uint64_t size) {
    for (std::size_t i = 0; i < chunk_count(size); ++i) {
        auto decoded = decode_byte_array(patterns().json[i % kPatterns]);
        benchmark::DoNotOptimize(decoded);
    }
}

// Decode, check the chunk's SHA-256, append and fsync, per chunk, to one open file.
void back_to_back(const fs::path& file, std::uint64_t size) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + file.string());
    for (std::size_t i = 0; i < chunk_count(size); ++i) {
        auto decoded = decode_byte_array(patterns().json[i % kPatterns]);
        if (!decoded ||
            sha256_hex(std::span<const std::uint8_t>(*decoded)) != patterns().sha256[i % kPatterns])
            throw std::runtime_error("chunk check");
        write_all(fd, decoded->data(), decoded->size());
        if (::fsync(fd) != 0) throw std::runtime_error("fsync");
    }
    ::close(fd);
}

// ---- Node ----

struct NodeFigures {
    double append_seconds = 0;
    double stringify_seconds = 0;
};

std::optional<NodeFigures> run_node(const fs::path& folder, std::uint64_t size, bool stringify) {
    const char* wanted = std::getenv("KORVANE_BENCH_NODE");
    if (wanted && std::string(wanted) == "0") return std::nullopt;
    // The build copies the script beside this executable.
    const fs::path script = fs::canonical("/proc/self/exe").parent_path() / "node_migration_bench.js";
    if (!fs::exists(script) || std::system("command -v node >/dev/null 2>&1") != 0) {
        std::printf("node or %s not found; skipping the Node figures\n", script.c_str());
        return std::nullopt;
    }
    const std::string command = "node '" + script.string() + "' '" + folder.string() + "' " +
                                std::to_string(size >> 20) + (stringify ? " stringify" : "");
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) return std::nullopt;
    NodeFigures figures;
    char line[512];
    while (std::fgets(line, sizeof line, out)) {
        double value = 0;
        if (std::sscanf(line, "append_seconds %lf", &value) == 1) figures.append_seconds = value;
        if (std::sscanf(line, "stringify_seconds %lf", &value) == 1) figures.stringify_seconds = value;
    }
    if (::pclose(out) != 0) return std::nullopt;
    return figures;
}

// ---- The runs ----

template <typename Fn>
void add(const std::string& name, Fn fn) {
    bench::add_timed(name, total_bytes(), fn);
}

struct Place {
    std::string name;  // "tmpfs" or "disk"
    fs::path base;
};

std::vector<Place> places() {
    const char* disk = std::getenv("KORVANE_BENCH_DISK");
    const char* tmp = std::getenv("TMPDIR");
    return {{"tmpfs", "/dev/shm"}, {"disk", disk && *disk ? disk : tmp && *tmp ? tmp : "/var/tmp"}};
}

struct Live {
    std::vector<std::unique_ptr<Folder>> folders;
    std::unique_ptr<MigrationApp> reader;  // a staged run on tmpfs, restarted for the target page
};
Live* g_live = nullptr;

void register_runs() {
    const std::uint64_t size = total_bytes();
    add("sha256/openssl", [size] { sha256_only(size); });
    add("decode/json_bytes", [size] { decode_only(size); });
    for (const Place& place : places()) {
        add("append/" + place.name + "/commands", [size, place] {
            // A new run each time: a fresh application on fresh folders, set up outside the timing
            // would need pausing; the start is a few milliseconds against seconds of appends.
            auto folder = std::make_unique<Folder>(place.base);
            MigrationApp app(folder->path());
            app.begin();
            app.append_blob(size);
        });
        add("append/" + place.name + "/decode+sha256+append+fsync", [size, place] {
            Folder folder(place.base);
            back_to_back(folder.path() / "blob-0.bin", size);
        });
    }
    add("read_chunk/tmpfs/commands", [size] {
        std::uint64_t text = 0;
        g_live->reader->read_blob(size,
                                  [&](std::size_t, const std::string& answer) { text += answer.size(); });
        benchmark::DoNotOptimize(text);
    });
}

double mib_per_second(const std::string& name) {
    return g_best.count(name) ? static_cast<double>(total_bytes()) / (1 << 20) / g_best[name] : 0.0;
}

void summary_table(const std::map<std::string, NodeFigures>& node) {
    const double mib = static_cast<double>(total_bytes()) / (1 << 20);
    std::printf("\nBest of the repetitions, %.0f MiB in chunks of 262,144 bytes (MiB/s of payload bytes)\n",
                mib);
    std::printf("OpenSSL SHA-256 alone %8.0f MiB/s\n", mib_per_second("sha256/openssl"));
    std::printf("decoder alone         %8.0f MiB/s\n", mib_per_second("decode/json_bytes"));
    std::printf("%-6s %10s %14s %10s %16s %12s %14s\n", "append", "commands", "back-to-back", "Node",
                "cmd/back-to-back", "cmd/Node", "cpu_cmd/b2b");
    for (const Place& place : places()) {
        const std::string command_name = "append/" + place.name + "/commands";
        const std::string b2b_name = "append/" + place.name + "/decode+sha256+append+fsync";
        const double command = mib_per_second(command_name);
        const double b2b = mib_per_second(b2b_name);
        const auto found = node.find(place.name);
        const double node_rate = found != node.end() && found->second.append_seconds > 0
                                     ? mib / found->second.append_seconds
                                     : 0.0;
        std::printf("%-6s %10.0f %14.0f %10.0f %15.0f%% %11.2fx %13.2fx\n", place.name.c_str(), command, b2b,
                    node_rate, b2b > 0 ? 100.0 * command / b2b : 0.0,
                    node_rate > 0 ? command / node_rate : 0.0,
                    g_best_cpu[b2b_name] > 0 ? g_best_cpu[command_name] / g_best_cpu[b2b_name] : 0.0);
    }
    const double read = mib_per_second("read_chunk/tmpfs/commands");
    const auto found = node.find("tmpfs");
    const double stringify = found != node.end() && found->second.stringify_seconds > 0
                                 ? mib / found->second.stringify_seconds
                                 : 0.0;
    std::printf("read_chunk (tmpfs) %8.0f MiB/s; Node JSON.stringify %8.0f MiB/s; ratio %.2fx (goal >= 3x)\n",
                read, stringify, stringify > 0 ? read / stringify : 0.0);
    std::printf("goals: append >= 70%% of back-to-back; >= 2x Node on tmpfs\n");
}

// ---- Peak memory: the command path in a process of its own ----

std::uint64_t status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10);
    }
    return 0;
}
// Resets the peak to the resident size now (Linux 4.0 and later).
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// argv: --memory <size> <base>. Prints "<rss at start> <append peak> <read peak> <check>" in KiB;
// the read peak covers the manifest, the stage (which hashes the blob), the restart and the reads.
int memory_run(char** argv) {
    const std::uint64_t size = std::strtoull(argv[2], nullptr, 10);
    (void)patterns();
    Folder folder{fs::path(argv[3])};
    std::uint64_t before = 0, append_peak = 0, read_peak = 0;
    std::string check;
    {
        MigrationApp app(folder.path());
        app.begin();
        before = status_kib("VmRSS:");
        reset_peak();
        app.append_blob(size);
        append_peak = status_kib("VmHWM:");
        reset_peak();
        app.stage_and_restart(size);
        bool same = true;
        app.read_blob(size, [&](std::size_t i, const std::string& answer) {
            auto bytes = decode_byte_array(answer);
            same = same && bytes && *bytes == patterns().bytes[i % kPatterns];
        });
        read_peak = status_kib("VmHWM:");
        check = same ? "bytes-ok" : "BYTES-MISMATCH";
    }
    std::printf("%llu %llu %llu %s\n", static_cast<unsigned long long>(before),
                static_cast<unsigned long long>(append_peak), static_cast<unsigned long long>(read_peak),
                check.c_str());
    return 0;
}

void memory_table(const std::string& self) {
    const char* text = std::getenv("KORVANE_BENCH_MEMORY_MIB");
    const std::string list = text ? text : "256," + std::to_string(total_bytes() >> 20);
    std::stringstream in(list);
    std::string item;
    bool first = true;
    while (std::getline(in, item, ',')) {
        if (item.empty()) continue;
        if (first) {
            std::printf(
                "\nPeak resident memory of a process that appends one blob, stages it and reads it "
                "back through the commands, on tmpfs (KiB)\n");
            std::printf("%8s %14s %12s %12s  %s\n", "MiB", "rss_at_start", "append_peak", "read_peak",
                        "check");
            first = false;
        }
        const std::uint64_t size = std::strtoull(item.c_str(), nullptr, 10) << 20;
        const std::string command = "'" + self + "' --memory " + std::to_string(size) + " /dev/shm";
        FILE* out = ::popen(command.c_str(), "r");
        char line[512] = {};
        const bool got = out && std::fgets(line, sizeof line, out);
        if (out) ::pclose(out);
        unsigned long long before = 0, append_peak = 0, read_peak = 0;
        char check[64] = {};
        if (!got || std::sscanf(line, "%llu %llu %llu %63s", &before, &append_peak, &read_peak, check) != 4) {
            std::printf("%8s  failed\n", item.c_str());
            continue;
        }
        std::printf("%8s %14llu %12llu %12llu  %s\n", item.c_str(), before, append_peak, read_peak, check);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::string(argv[1]) == "--memory") return memory_run(argv);
    benchmark::Initialize(&argc, argv);
    const std::string self = fs::canonical("/proc/self/exe").string();
    int code = 0;
    Live live;
    g_live = &live;
    try {
        (void)patterns();
        std::map<std::string, NodeFigures> node;
        for (const Place& place : places()) {
            Folder folder(place.base);
            if (auto figures = run_node(folder.path(), total_bytes(), place.name == "tmpfs"))
                node[place.name] = *figures;
        }
        // The run the reads take their chunks from: staged on tmpfs and restarted for the target page.
        live.folders.push_back(std::make_unique<Folder>("/dev/shm"));
        live.reader = std::make_unique<MigrationApp>(live.folders.back()->path());
        live.reader->begin();
        live.reader->append_blob(total_bytes());
        live.reader->stage_and_restart(total_bytes());

        register_runs();
        benchmark::RunSpecifiedBenchmarks();
        live.reader.reset();
        live.folders.clear();
        summary_table(node);
        memory_table(self);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "migration_bench: %s\n", error.what());
        code = 1;
    }
    benchmark::Shutdown();
    return code;
}
