// The two bulk byte paths of the front end through the program's commands from a real page in a real
// GTK window, each beside the same file work done back to back in this process, round after round in
// one run. The page sends its chunks of 262,144 bytes as Uint8Arrays, as the front end does, so they
// travel beside the JSON text and no decoding of the bytes happens on either side; the back-to-back
// side starts from the bytes in memory (its "decode" is nothing).
//   append  `desktop_migration_begin`, then `desktop_migration_append` of one blob chunk by chunk
//           with each chunk's SHA-256, from the service's "/desktop-migration" page in the window
//           "offline-migration-source" during a cold start that may fall back (timed: the appends),
//           against SHA-256 check + append + fsync per chunk to one open file
//   export  `desktop_local_attachment_begin/write/finish` into Downloads from the app's own page in
//           the window "main" of a qualified bridge (timed: all three), against writing the chunks
//           to a new staging file in a new folder, fsync, its rename, a copy into Downloads in 1 MiB
//           blocks inside the kernel, fsync, and the removal of the staged file and its folder
// The sides of each case:
//   commands       the chunks sent in order with up to kPiecesInFlight of them awaiting their answers,
//                  as the front end sends them (frontend/src/native/pieces-in-flight.ts)
//   one at a time  the same, each chunk sent once the one before is answered, as the front end sent
//                  them before
//   back-to-back   the file work in this process, without the page
//   boundary       the commands' calls with the same arguments, kPiecesInFlight in flight, to a name the
//                  bench answers at once before the command layer, so the bytes cross into this process
//                  and are mapped but never read: what the page boundary costs alone
//   library        (append only) the front end's own migration library, "/migration-database.js" as
//                  the program carries it, exporting the blob (a Blob of the same bytes) with its
//                  `exportChunks`: the page's own reading and SHA-256 of each chunk included
//   library-before (append only, when KORVANE_BENCH_LIBRARY_BEFORE names another build's
//                  "migration-database.js") the same through that library
// The commands are the program's own: its command table assembly behind its own-command gate, with
// the states these commands need, on the GTK backend. The service page is the bench's own text,
// committed at the service's address without a request (webkit_web_view_load_html with that address
// as its base), so the commands' caller checks see the page they admit.
//
// Wall time is measured in the page (performance.now() around the awaited calls) and here around the
// file calls; CPU time is that of the whole program (this process and every process it started) over
// the same span; the one-minute load average is recorded with each run. One unrecorded round of 16
// chunks a side comes first; then the order of the sides turns from round to round.
//
//   gtk_transfer_bench append|export [ROUNDS [MIB [tmpfs|disk]]]
//       (defaults: 10 rounds, 128 MiB, tmpfs: /dev/shm; disk: $TMPDIR or /var/tmp). The program's
//       folders (its data, Downloads, the web engine's) and the back-to-back files are on that place.
//       Every run is also printed as a line "run <case> <place> <side> <wall ms> <cpu ms> <load>".
// Needs a display and a session bus: scripts/bench gtk_transfer_bench [ARGS] runs it under xvfb-run
// and dbus-run-session; pin it (taskset -c 0,1) for figures.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/command_table_assembly.h"
#include "assets/asset_provider.h"
#include "assets/host_dist_table.h"
#include "base/json.h"
#include "base/sha256.h"
#include "commands/command_table.h"
#include "config/command_gate.h"
#include "desktop/desktop_state.h"
#include "desktop/http_context.h"
#include "desktop/startup_state.h"
#include "desktop/window_labels.h"
#include "framework/app.h"
#include "framework/gtk/gtk_backend.h"
#include "gtk_bench_support.h"
#include "korvane/build_config.h"
#include "migration/migration_app.h"
#include "migration/run_state.h"
#include "migration/source_caller.h"
#include "pattern_bytes.h"
#include "session/http_state.h"
#include "session/session_services.h"
#include "transfer/local_export_commands.h"
#include "transfer/local_export_state.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using gtkbench::load_average;
using gtkbench::median_sample;
using gtkbench::program_cpu_seconds;
using gtkbench::Sample;

constexpr std::size_t kChunk = 262'144;
constexpr std::size_t kPatterns = 16;
constexpr std::size_t kWarmupChunks = 16;
constexpr const char* kOwner = "user-1";
// How many chunks the front end keeps awaiting their answers (PIECES_IN_FLIGHT).
constexpr int kPiecesInFlight = 4;

// kPatterns different chunks, used in turn (the migration benchmark's generator; the page makes the
// same ones), and their SHA-256 as the page sends it.
struct Patterns {
    std::vector<std::vector<std::uint8_t>> bytes;
    std::vector<std::string> sha256;
    Patterns() {
        for (std::vector<std::uint8_t>& chunk : bench::pattern_chunks(kPatterns, kChunk)) {
            sha256.push_back(sha256_hex(std::span<const std::uint8_t>(chunk)));
            bytes.push_back(std::move(chunk));
        }
    }
};
const Patterns& patterns() {
    static const Patterns value;
    return value;
}

// The page of both cases. The native side starts a run with run(side, kind, chunks, generation, depth);
// the page reports through the command "bench_report": {ready}, {warm} (then it waits for benchGo(), so
// the CPU time is sampled with the timing), {ms} or {error}. The append's page runs after the migration
// library, which defines KorvaneMigrationDatabase.
constexpr const char* kPage = R"JS(<script>
  const k = window.__KORVANE__;
  const CHUNK = 262144;
  const report = (result) => k.invoke("bench_report", result);
  let go = null;
  window.benchGo = () => { const resolve = go; go = null; resolve(); };
  const warm = () => new Promise((resolve) => { go = resolve; report({warm: true}); });
  const hex = (buffer) => Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, "0")).join("");
  const patterns = [];
  async function makePatterns() {
    let seed = 12345;
    for (let p = 0; p < 16; p++) {
      const bytes = new Uint8Array(CHUNK);
      for (let i = 0; i < CHUNK; i++) {
        seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
        bytes[i] = (seed >>> 16) & 255;
      }
      patterns.push({bytes, sha256: hex(await crypto.subtle.digest("SHA-256", bytes))});
    }
  }
  // The calls of one run in order, up to `depth` of them awaiting their answers; the first failure
  // ends the run.
  async function inOrder(depth, count, call) {
    const waiting = [];
    for (let i = 0; i < count; i++) {
      if (waiting.length >= depth) await waiting.shift();
      const answer = call(i);
      answer.catch(() => {});
      waiting.push(answer);
    }
    for (const answer of waiting) await answer;
  }
  const localSession = {user: {id: "user-1", email: "someone@korvane.example"},
                        session: {userId: "user-1", expiresAt: "2027-01-01T00:00:00.000Z"}};
  async function append(chunks, depth) {
    const runId = await k.invoke("desktop_migration_begin", {ownerId: "user-1", localSession});
    await warm();
    const start = performance.now();
    await inOrder(depth, chunks, (i) => {
      const {bytes, sha256} = patterns[i % 16];
      return k.invoke("desktop_migration_append", {runId, fileId: 0, offset: i * CHUNK, bytes, sha256});
    });
    return performance.now() - start;
  }
  // The same blob through the front end's migration library, which reads and digests each chunk.
  async function library(chunks, database) {
    const runId = await k.invoke("desktop_migration_begin", {ownerId: "user-1", localSession});
    const blob = new Blob(Array.from({length: chunks}, (_, i) => patterns[i % 16].bytes));
    const snapshot = {manifest: {blobs: [{id: 0, size: blob.size, type: "", chunks: []}]}, blobs: [blob]};
    await warm();
    const start = performance.now();
    await database.exportChunks(snapshot, ({fileId, offset, bytes, sha256}) =>
        k.invoke("desktop_migration_append", {runId, fileId, offset, bytes, sha256}));
    return performance.now() - start;
  }
  async function exportFile(chunks, generation, depth) {
    await warm();
    const start = performance.now();
    const {id} = await k.invoke("desktop_local_attachment_begin",
                                {generation, name: "bench.bin", size: chunks * CHUNK, download: true});
    await inOrder(depth, chunks, (i) => k.invoke("desktop_local_attachment_write",
                                                 {generation, id, offset: i * CHUNK, bytes: patterns[i % 16].bytes}));
    await k.invoke("desktop_local_attachment_finish", {generation, id});
    return performance.now() - start;
  }
  // The appends' or the writes' arguments, answered before the commands.
  async function boundary(kind, chunks, generation, depth) {
    await warm();
    const start = performance.now();
    await inOrder(depth, chunks, (i) => {
      const {bytes, sha256} = patterns[i % 16];
      const offset = i * CHUNK;
      return k.invoke("bench_boundary", kind === "append" ? {runId: "0123456789abcdef", fileId: 0, offset, bytes, sha256}
                                                           : {generation, id: "0123456789abcdef", offset, bytes});
    });
    return performance.now() - start;
  }
  window.run = async (side, kind, chunks, generation, depth) => {
    try {
      report({ms: side === "boundary" ? await boundary(kind, chunks, generation, depth)
                  : side === "library" ? await library(chunks, KorvaneMigrationDatabase)
                  : side === "library-before" ? await library(chunks, KorvaneMigrationDatabaseBefore.KorvaneMigrationDatabase)
                  : kind === "append" ? await append(chunks, depth) : await exportFile(chunks, generation, depth)});
    } catch (error) {
      report({error: String(error)});
    }
  };
  makePatterns().then(() => report({ready: true}), (error) => report({error: String(error)}));
</script>)JS";

void write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t wrote = ::write(fd, data, size);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            std::perror("write");
            std::exit(1);
        }
        data += wrote;
        size -= static_cast<std::size_t>(wrote);
    }
}

void must(bool done, const char* what) {
    if (done) return;
    std::perror(what);
    std::exit(1);
}

// The append's file work without the commands: check each chunk's SHA-256, append it and fsync, to
// one open file.
void back_to_back_append(const fs::path& file, std::size_t chunks) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    must(fd >= 0, "open");
    for (std::size_t i = 0; i < chunks; ++i) {
        const std::vector<std::uint8_t>& chunk = patterns().bytes[i % kPatterns];
        must(sha256_hex(std::span<const std::uint8_t>(chunk)) == patterns().sha256[i % kPatterns], "sha256");
        write_all(fd, chunk.data(), chunk.size());
        must(::fsync(fd) == 0, "fsync");
    }
    ::close(fd);
}

// The export's file work without the commands, all of what a download asks: a new staging folder
// with a new staging file, the chunks into it, fsync, its rename to the export's name, a copy into
// Downloads (created new) in 1 MiB blocks inside the kernel, fsync, and the removal of the staged
// file and its folder.
void back_to_back_export(const fs::path& folder, const fs::path& target, std::size_t chunks) {
    must(::mkdir(folder.c_str(), 0700) == 0, "mkdir staging");
    const fs::path payload = folder / "payload.part";
    const int staged = ::open(payload.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    must(staged >= 0, "open staging");
    for (std::size_t i = 0; i < chunks; ++i) {
        const std::vector<std::uint8_t>& chunk = patterns().bytes[i % kPatterns];
        write_all(staged, chunk.data(), chunk.size());
    }
    must(::fsync(staged) == 0, "fsync");
    const fs::path named = folder / target.filename();
    must(::rename(payload.c_str(), named.c_str()) == 0, "rename");
    const int source = ::open(named.c_str(), O_RDONLY | O_CLOEXEC);
    must(source >= 0, "open staged");
    const int copy = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    must(copy >= 0, "open copy");
    for (;;) {
        const ssize_t copied = ::copy_file_range(source, nullptr, copy, nullptr, std::size_t{1} << 20, 0);
        must(copied >= 0, "copy_file_range");
        if (copied == 0) break;
    }
    must(::fsync(copy) == 0, "fsync");
    ::close(copy);
    ::close(source);
    ::close(staged);
    must(::unlink(named.c_str()) == 0 && ::rmdir(folder.c_str()) == 0, "remove staging");
}

// Removes what is inside `folder`, leaving the folder.
void empty_folder(const fs::path& folder) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        fs::remove_all(entry.path(), error);
}

// The webview of the program's one window.
WebKitWebView* program_view() {
    WebKitWebView* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr && found == nullptr; item = item->next) {
        GtkWidget* child = GTK_IS_BIN(item->data) ? gtk_bin_get_child(GTK_BIN(item->data)) : nullptr;
        if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
    }
    g_list_free(toplevels);
    return found;
}

// The text of a file, or nothing.
std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Another build's migration library (KORVANE_BENCH_LIBRARY_BEFORE names its "migration-database.js"),
// or nothing.
std::optional<std::string> library_before() {
    const char* path = std::getenv("KORVANE_BENCH_LIBRARY_BEFORE");
    if (path == nullptr || *path == '\0') return std::nullopt;
    std::optional<std::string> text = read_file(path);
    if (!text) {
        std::fprintf(stderr, "cannot read %s\n", path);
        std::exit(2);
    }
    return text;
}

// The page of a case: the append's after the front end's migration library, as the program carries it,
// and the library before (when given), which publishes its global on the object
// KorvaneMigrationDatabaseBefore instead of the page's.
std::string page_of(bool append) {
    std::string page = "<!doctype html>";
    if (append) {
        if (const std::optional<std::string> before = library_before()) {
            page += "<script>window.KorvaneMigrationDatabaseBefore = {}; (function (globalThis) {" + *before +
                    "})(window.KorvaneMigrationDatabaseBefore);</script>";
        }
        const std::optional<std::vector<std::uint8_t>> library =
            assets::AssetProvider(assets::host_dist_asset_table()).get("/migration-database.js");
        if (!library) {
            std::fprintf(stderr, "the program carries no /migration-database.js\n");
            std::exit(2);
        }
        page += "<script>" + std::string(library->begin(), library->end()) + "</script>";
    }
    return page + kPage;
}

enum class Side { Commands, OneAtATime, BackToBack, Boundary, Library, LibraryBefore };

class Bench {
public:
    Bench(bool append, int rounds, std::size_t chunks, std::string place, fs::path home)
        : m_append(append),
          m_chunks(chunks),
          m_place(std::move(place)),
          m_home(std::move(home)),
          m_page(page_of(append)) {
        std::vector<Side> sides = {Side::Commands, Side::OneAtATime, Side::BackToBack, Side::Boundary};
        if (append) sides.push_back(Side::Library);
        if (append && library_before()) sides.push_back(Side::LibraryBefore);
        for (Side side : sides)
            m_steps.push_back({side, kWarmupChunks, false});
        for (std::size_t round = 0; round < static_cast<std::size_t>(rounds); ++round) {
            for (std::size_t i = 0; i < sides.size(); ++i)
                m_steps.push_back({sides[(round + i) % sides.size()], chunks, true});
        }
        fs::create_directories(m_home / "Downloads");
        fs::create_directories(m_home / "back-to-back");
    }

    const char* kind() const { return m_append ? "append" : "export"; }
    const fs::path& home() const { return m_home; }
    const std::string& page() const { return m_page; }

    // Main thread, from the set-up: the state the commands check, and the page.
    Result<void> start(fw::App& app) {
        m_app = app;
        m_load_at_start = load_average();
        auto* startup = app.state<desktop::DesktopStartupState>();
        if (m_append) {
            (void)startup->startup_status.with_lock(
                [](desktop::StartupStatus& status) { status.fallback_allowed = true; });
            (void)startup->phase.with_lock(
                [](desktop::StartupPhase& phase) { phase = desktop::StartupPhase::ColdStart; });
        } else {
            (void)startup->phase.with_lock(
                [](desktop::StartupPhase& phase) { phase = desktop::StartupPhase::LocalEntry; });
            m_generation = TRY(session::qualify_http_state(
                app, kOwner, std::string("https://") + build_config::kServiceHost));
        }
        // The window has been made by now; its first page is blank. The service page replaces it
        // without a request; the app's own page comes from the bench's scheme.
        m_view = program_view();
        if (m_view == nullptr) return Err("no webview");
        if (m_append) {
            const std::string address =
                std::string("https://") + build_config::kServiceHost + migration::kMigrationSourcePath;
            webkit_web_view_load_html(m_view, m_page.c_str(), address.c_str());
        } else {
            webkit_web_view_load_uri(
                m_view, (std::string(build_config::kLocalScheme) + "://localhost/bench.html").c_str());
        }
        return {};
    }

    // A report of the page. Main thread.
    void on_report(const Json& report) {
        if (report.contains("error")) {
            std::fprintf(stderr, "%s: %s\n", kind(), report["error"].get<std::string>().c_str());
            m_app->exit(1);
            return;
        }
        if (report.contains("ready")) {
            m_app->post([this] { next(); });
            return;
        }
        if (report.contains("warm")) {
            m_cpu_at_warm = program_cpu_seconds();
            evaluate("benchGo()");
            return;
        }
        const double cpu = program_cpu_seconds() - m_cpu_at_warm;
        const Step& step = m_steps[m_step - 1];
        record(step, {report["ms"].get<double>(), cpu * 1e3, load_average()});
        if (step.side != Side::Boundary && !clean_commands_files(step.chunks * kChunk)) {
            std::fprintf(stderr, "%s: the commands did not leave the whole file\n", kind());
            m_app->exit(1);
            return;
        }
        m_app->post([this] { next(); });
    }

    void print() const {
        std::printf(
            "%s, %zu MiB in chunks of %zu bytes, on %s; load average (1 min) %.2f at the start, %.2f at "
            "the end\n",
            kind(), m_chunks * kChunk >> 20, kChunk, m_place.c_str(), m_load_at_start, load_average());
        std::printf("medians: wall time, CPU time of the whole program, load\n");
        std::printf("%-13s %11s %11s %9s %6s %5s\n", "side", "wall ms", "cpu ms", "MB/s", "load", "runs");
        std::map<Side, Sample> medians;
        for (const auto& [side, samples] : m_results) {
            const Sample m = median_sample(samples);
            medians[side] = m;
            std::printf("%-13s %11.1f %11.1f %9.0f %6.2f %5zu\n", side_name(side), m.wall, m.cpu,
                        static_cast<double>(m_chunks * kChunk) / (m.wall * 1e3), m.load, samples.size());
        }
        const auto per_chunk = [this](const Sample& sample) {
            return std::to_string(static_cast<long>(1e3 * sample.wall / static_cast<double>(m_chunks))) +
                   " / " +
                   std::to_string(static_cast<long>(1e3 * sample.cpu / static_cast<double>(m_chunks)));
        };
        const auto direct = medians.find(Side::BackToBack);
        if (direct == medians.end()) return;
        std::printf("per chunk (wall / cpu, us): back-to-back %s", per_chunk(direct->second).c_str());
        for (Side side :
             {Side::Boundary, Side::OneAtATime, Side::Commands, Side::Library, Side::LibraryBefore}) {
            if (const auto found = medians.find(side); found != medians.end())
                std::printf("; %s %s", side_name(side), per_chunk(found->second).c_str());
        }
        std::printf("\n");
        for (Side side : {Side::OneAtATime, Side::Commands, Side::Library, Side::LibraryBefore}) {
            const auto found = medians.find(side);
            if (found == medians.end()) continue;
            const Sample& through = found->second;
            std::printf(
                "%s: %.1f%% of the back-to-back throughput (wall), %.2fx its time (wall), %.2fx its cpu\n",
                side_name(side), 100.0 * direct->second.wall / through.wall,
                through.wall / direct->second.wall, through.cpu / direct->second.cpu);
        }
    }

private:
    struct Step {
        Side side;
        std::size_t chunks;
        bool recorded;
    };

    static const char* side_name(Side side) {
        switch (side) {
            case Side::Commands:
                return "commands";
            case Side::OneAtATime:
                return "one-at-a-time";
            case Side::BackToBack:
                return "back-to-back";
            case Side::Boundary:
                return "boundary";
            case Side::Library:
                return "library";
            case Side::LibraryBefore:
                return "library-before";
        }
        return "";
    }

    void evaluate(const std::string& script) {
        webkit_web_view_evaluate_javascript(m_view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
    }

    void record(const Step& step, const Sample& sample) {
        if (!step.recorded) return;
        std::printf("run %s %s %s %.1f %.1f %.2f\n", kind(), m_place.c_str(), side_name(step.side),
                    sample.wall, sample.cpu, sample.load);
        std::fflush(stdout);
        m_results[step.side].push_back(sample);
    }

    // Removes what a run through the commands left, the run's blob (the next run begins anew) or the
    // copy in Downloads, once it is seen to hold `size` bytes.
    bool clean_commands_files(std::size_t size) {
        std::error_code error;
        std::vector<fs::path> made;
        if (m_append) {
            Result<fs::path> root = migration::migration_storage_root(*m_app);
            if (!root) return false;
            for (auto it = fs::recursive_directory_iterator(*root, error); !error && it != fs::end(it);
                 it.increment(error)) {
                if (it->path().filename() == "blob-0.bin") made.push_back(it->path());
            }
        } else {
            made.push_back(m_home / "Downloads" / "bench.bin");
        }
        const bool whole = made.size() == 1 && fs::file_size(made[0], error) == size && !error;
        for (const fs::path& file : made)
            fs::remove(file, error);
        empty_folder(m_home / "Downloads");
        return whole;
    }

    void run_back_to_back(const Step& step) {
        const fs::path folder = m_home / "back-to-back";
        const double cpu_start = program_cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        if (m_append)
            back_to_back_append(folder / "blob.bin", step.chunks);
        else
            back_to_back_export(folder / "staging", m_home / "Downloads" / "bench.bin", step.chunks);
        const double wall =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        const double cpu = program_cpu_seconds() - cpu_start;
        record(step, {wall, cpu * 1e3, load_average()});
        empty_folder(folder);
        empty_folder(m_home / "Downloads");
    }

    void next() {
        m_watchdog.arm([this] { m_app->exit(3); });
        while (m_step < m_steps.size() && m_steps[m_step].side == Side::BackToBack)
            run_back_to_back(m_steps[m_step++]);
        if (m_step == m_steps.size()) {
            m_app->exit(0);
            return;
        }
        const Step& step = m_steps[m_step++];
        // The one at a time side is the commands' run with one call in flight.
        const char* page_side = step.side == Side::OneAtATime ? "commands" : side_name(step.side);
        const int depth = step.side == Side::OneAtATime ? 1 : kPiecesInFlight;
        evaluate("run(\"" + std::string(page_side) + "\", \"" + kind() + "\", " +
                 std::to_string(step.chunks) + ", " + std::to_string(m_generation) + ", " +
                 std::to_string(depth) + ")");
    }

    bool m_append;
    std::size_t m_chunks;
    std::string m_place;
    fs::path m_home;
    std::string m_page;
    std::vector<Step> m_steps;
    std::size_t m_step = 0;
    std::optional<fw::App> m_app;
    WebKitWebView* m_view = nullptr;
    std::uint64_t m_generation = 0;
    gtkbench::RunWatchdog m_watchdog;
    double m_cpu_at_warm = 0;
    double m_load_at_start = 0;
    // Per run of all the chunks, in milliseconds.
    std::map<Side, std::vector<Sample>> m_results;
};

// The program's command table behind its own-command gate, as the program has it; the page's reports
// go around it.
fw::InvokeHandler invoke_handler(Bench& bench, const commands::Dispatcher& dispatcher) {
    fw::InvokeHandler gated = config::gate_own_commands(dispatcher);
    return [gated, &bench](fw::Invoke& invoke) {
        if (invoke.command == "bench_boundary") {
            invoke.responder.resolve("null");
            return true;
        }
        if (invoke.command != "bench_report") return gated(invoke);
        invoke.responder.resolve("null");
        bench.on_report(invoke.payload.json());
        return true;
    };
}

}  // namespace
}  // namespace korvane

int main(int argc, char** argv) {
    using namespace korvane;
    const std::string kind = argc > 1 ? argv[1] : "";
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 10;
    const long mib = argc > 3 ? std::atol(argv[3]) : 128;
    const std::string place = argc > 4 ? argv[4] : "tmpfs";
    if ((kind != "append" && kind != "export") || rounds < 1 || mib < 1 ||
        (place != "tmpfs" && place != "disk")) {
        std::fprintf(stderr, "usage: gtk_transfer_bench append|export [ROUNDS [MIB [tmpfs|disk]]]\n");
        return 2;
    }
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = place == "tmpfs" ? "/dev/shm" : tmp != nullptr && *tmp ? tmp : "/var/tmp";
    std::string folder_template = base + "/korvane-gtk-transfer-bench-XXXXXX";
    if (mkdtemp(folder_template.data()) == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    const std::string home = folder_template;
    const bool append = kind == "append";
    Bench bench(append, rounds, static_cast<std::size_t>(mib) * ((std::size_t{1} << 20) / kChunk), place,
                home);

    const commands::Dispatcher dispatcher(app::assemble_command_table());
    fw::Builder builder;
    builder.environment([home](const std::string& name) -> std::optional<std::string> {
        if (name == "HOME") return home;
        if (name == "XDG_CONFIG_HOME") return home + "/config";
        if (name == "XDG_DATA_HOME") return home + "/data";
        if (name == "XDG_CACHE_HOME") return home + "/cache";
        return std::nullopt;
    });
    builder.register_scheme(build_config::kLocalScheme, [&bench](const fw::SchemeRequest& request) {
        const std::string page = request.url.pathname() == "/bench.html" ? bench.page() : "<!doctype html>";
        return fw::SchemeResponse{
            200, {{"Content-Type", "text/html; charset=utf-8"}}, fw::Bytes(page.begin(), page.end())};
    });
    builder.manage(std::make_unique<desktop::DesktopState>());
    builder.manage(std::make_unique<desktop::DesktopStartupState>(fw::MonoClock::now()));
    builder.manage(std::make_unique<migration::DesktopMigrationState>(migration::kRandomSource));
    session::SessionServices services;
    services.sweeps.cancel_all_local_exports = transfer::cancel_all_local_exports;
    builder.manage(std::make_unique<session::DesktopHttpState>(std::move(services)));
    desktop::register_http_context_checks(builder, session::http_context_checks());
    builder.manage(std::make_unique<transfer::DesktopLocalAttachmentState>());
    builder.plugin_commands(dispatcher.invoke_handler());
    builder.invoke_handler(invoke_handler(bench, dispatcher));
    builder.setup([&bench](fw::App& app) { return bench.start(app); });

    fw::AppConfig config;
    config.identifier = "com.korvane.gtktransferbench";
    config.product_name = "Korvane";
    config.version = "0.1.0";
    fw::WindowConfig window;
    window.label = append ? desktop::kMigrationSourceWindowLabel : desktop::kMainWindowLabel;
    window.url = fw::WebviewUrl::app("blank.html");
    window.width = 640;
    window.height = 480;
    window.create = true;
    config.windows.push_back(window);

    int code = 1;
    if (auto app = builder.build(config, gtk::make_gtk_backend()); app.has_value()) {
        code = app->run_until_exit([](fw::App&, const fw::RunEvent&) {});
        if (code == 0) bench.print();
    } else {
        std::fprintf(stderr, "%s\n", app.error().c_str());
    }
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return code;
}
