// The offline migration's benchmark in the real engine (not a test): one account with COUNT blobs of
// SIZE bytes (by default 2,000 of 134,218 bytes, 256 MiB) carried by `korvane --demo-migration` against
// the dev service, timed per phase, beside a bare page that does the same IndexedDB reads and writes and
// SHA-256 digests in the same engine with no native call (the dev source page's "bare" fixture: the
// chunks stay in the page, the database is read, removed, restored from them and verified).
//
//   migration_run [COUNT SIZE]      (under a display and a session bus: xvfb-run -a dbus-run-session)
//
// Needs the demo configuration (the dev service on 127.0.0.1:443, run under the port's lock). Phases:
// the source page's own timings (seed, read, blobs, manifest, stage) and, from the program's trace of
// the pages' migration commands (KORVANE_DEMO_MIGRATION_TRACE), the target's manifest load, its blob
// read-back (first to last piece), the rest of the restore (decoding, the transaction, the restore's
// own read-back) and, after the restart, the verification. Peak resident memory is sampled every
// 100 ms for the program's WebKit web and network processes (IndexedDB lives in the network process).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "dev_migration.h"
#include "dev_service.h"
#include "korvane/build_config.h"

extern char** environ;

namespace {

using namespace korvane;
using namespace std::chrono_literals;

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The program, started with a private home and the given extra environment.
class Program {
public:
    Program(const std::string& exe, const std::filesystem::path& home, std::vector<std::string> env) {
        std::vector<std::string> vars = std::move(env);
        vars.push_back("HOME=" + home.string());
        for (char** at = environ; *at != nullptr; ++at) {
            const std::string var = *at;
            if (var.rfind("HOME=", 0) == 0 || var.rfind("XDG_", 0) == 0) continue;
            vars.push_back(var);
        }
        std::vector<char*> envp;
        for (std::string& var : vars)
            envp.push_back(var.data());
        envp.push_back(nullptr);
        std::string program = exe;
        std::string option = "--demo-migration";
        char* argv[] = {program.data(), option.data(), nullptr};
        if (posix_spawn(&m_pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) m_pid = 0;
    }
    ~Program() {
        if (m_pid == 0) return;
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
    }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = 0;
};

// Peak resident memory (KiB) of each WebKit process of the program, in the order they appeared: the
// web processes of the successive starts, and the network processes (IndexedDB lives there).
struct Peaks {
    std::vector<std::pair<pid_t, std::string>> order;
    std::map<pid_t, long> peak;

    std::vector<long> of(const std::string& kind) const {
        std::vector<long> found;
        for (const auto& [pid, comm] : order)
            if (comm.rfind(kind, 0) == 0) found.push_back(peak.at(pid));
        return found;
    }
};

void sample(pid_t program, Peaks& peaks) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string status = read_text(entry.path() / "status");
        const std::size_t ppid_at = status.find("PPid:");
        if (ppid_at == std::string::npos || std::atol(status.c_str() + ppid_at + 5) != program) continue;
        const std::size_t rss_at = status.find("VmRSS:");
        const long rss = rss_at == std::string::npos ? 0 : std::atol(status.c_str() + rss_at + 6);
        const pid_t pid = std::atoi(name.c_str());
        if (!peaks.peak.count(pid)) peaks.order.emplace_back(pid, read_text(entry.path() / "comm"));
        peaks.peak[pid] = std::max(peaks.peak[pid], rss);
    }
}

std::string kib_list(const std::vector<long>& list, double blob_kib) {
    std::string out;
    for (long kib : list) {
        char line[64];
        std::snprintf(line, sizeof line, "%s%ld (%.2fx)", out.empty() ? "" : ", ", kib, kib / blob_kib);
        out += line;
    }
    return out;
}

std::optional<Json> report_of(const devservice::DevService& service, const std::string& page) {
    for (const Json& report : service.reports())
        if (report.value("page", "") == page) return report;
    return std::nullopt;
}

// Waits (sampling memory) until `done`; false after `timeout`.
bool wait_sampling(const Program& program, Peaks& peaks, const std::function<bool()>& done,
                   std::chrono::seconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        sample(program.pid(), peaks);
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

std::unique_ptr<devservice::DevService> start_service(const std::string& fixture) {
    devservice::DevServiceOptions options;
    options.host = build_config::kServiceHost;
    options.cert_dir = std::filesystem::path(build_config::kDevTrustCert).parent_path().string();
    options.migration_fixture = fixture;
    auto service = devservice::DevService::start(options);
    if (!service) {
        std::fprintf(stderr, "dev service: %s\n", service.error().c_str());
        return nullptr;
    }
    return std::move(*service);
}

}  // namespace

int main(int argc, char** argv) {
    if (std::string(build_config::kDevTrustCert).empty()) {
        std::fprintf(stderr, "needs the demo configuration (KORVANE_DEV_TRUST_CERT)\n");
        return 2;
    }
    const long count = argc > 2 ? std::atol(argv[1]) : 2000;
    const long size = argc > 2 ? std::atol(argv[2]) : 134218;
    const std::filesystem::path exe =
        std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "tools" /
        "korvane-desktop" / "korvane";
    const std::filesystem::path work = std::filesystem::temp_directory_path() / "korvane-migration-bench";
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work);
    const std::string bulk = R"("owner":"dev-owner-1","bulk":{"count":)" + std::to_string(count) +
                             R"(,"size":)" + std::to_string(size) + "}";
    std::printf("%ld blobs of %ld bytes (%.1f MiB)\n", count, size, count * size / 1048576.0);

    // The bare page: the same library, reads, writes and digests, no native call.
    Json bare;
    Peaks bare_peaks;
    {
        auto service = start_service("{" + bulk + R"(,"bare":true})");
        if (!service) return 1;
        Program program(exe, work / "bare-home", {});
        if (!wait_sampling(
                program, bare_peaks, [&] { return report_of(*service, "migration-source").has_value(); },
                900s)) {
            std::fprintf(stderr, "the bare page did not report\n");
            return 1;
        }
        bare = *report_of(*service, "migration-source");
    }
    if (!bare.value("ok", false)) {
        std::fprintf(stderr, "bare page: %s\n", bare.dump().c_str());
        return 1;
    }

    // The real run: export and stage, restart, restore, restart, verify and activate.
    const std::filesystem::path home = work / "home";
    const std::filesystem::path trace = work / "trace.txt";
    Json source;
    Peaks peaks;
    const auto started = std::chrono::steady_clock::now();
    double whole_ms = 0;
    {
        auto service = start_service("{" + bulk + "}");
        if (!service) return 1;
        Program program(exe, home, {"KORVANE_DEMO_MIGRATION_TRACE=" + trace.string()});
        const std::filesystem::path activated =
            home / ".local/share/com.korvane.app/desktop-offline/activated.json";
        if (!wait_sampling(
                program, peaks,
                [&] {
                    return std::filesystem::exists(activated) ||
                           (report_of(*service, "migration-source") &&
                            !report_of(*service, "migration-source")->value("ok", false));
                },
                1800s) ||
            !std::filesystem::exists(activated)) {
            std::fprintf(stderr, "the run did not activate the host\n");
            if (auto failed = report_of(*service, "migration-source"))
                std::fprintf(stderr, "%s\n", failed->dump().c_str());
            return 1;
        }
        whole_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        source = *report_of(*service, "migration-source");
    }

    // The target's phases from the trace: "<ms> <command>" lines.
    std::vector<std::pair<long long, std::string>> calls;
    {
        std::istringstream lines(read_text(trace));
        long long at = 0;
        std::string command;
        while (lines >> at >> command)
            calls.emplace_back(at, command);
    }
    auto first = [&](const std::string& command, std::size_t from = 0) -> std::optional<std::size_t> {
        for (std::size_t i = from; i < calls.size(); ++i)
            if (calls[i].second == command) return i;
        return std::nullopt;
    };
    auto last_before = [&](const std::string& command, std::size_t end) -> std::optional<std::size_t> {
        for (std::size_t i = end; i-- > 0;)
            if (calls[i].second == command) return i;
        return std::nullopt;
    };
    const auto context1 = first("desktop_migration_target_context");
    const auto chunk1 = first("desktop_migration_read_chunk");
    const auto imported = first("desktop_migration_imported");
    const auto restart1 = first("desktop_migration_restart");
    // The start after the restore's restart verifies.
    const auto context3 = restart1 ? first("desktop_migration_target_context", *restart1) : std::nullopt;
    const auto verified = first("desktop_migration_verified");
    if (!context1 || !chunk1 || !imported || !context3 || !verified) {
        std::fprintf(stderr, "the trace lacks a phase\n");
        return 1;
    }
    const auto chunk_last = last_before("desktop_migration_read_chunk", *imported);
    const auto ms = [&](std::size_t from, std::size_t to) {
        return double(calls[to].first - calls[from].first);
    };
    const Json& t = source.at("timings");
    const Json& b = bare.at("timings");
    const double target_manifest = ms(*context1, *chunk1);
    const double read_back = ms(*chunk1, *chunk_last);
    const double restore_rest = ms(*chunk_last, *imported);
    const double verify = ms(*context3, *verified);
    std::printf("%-34s %10s %10s\n", "phase (ms)", "program", "bare page");
    std::printf("%-34s %10.0f %10.0f\n", "seed (fixture, not timed)", t.value("seed", 0.0),
                b.value("seed", 0.0));
    std::printf("%-34s %10.0f %10.0f\n", "export: read the database", t.value("read", 0.0),
                b.value("read", 0.0));
    std::printf("%-34s %10.0f %10.0f\n", "export: blobs (digest + send)", t.value("blobs", 0.0),
                b.value("blobs", 0.0));
    std::printf("%-34s %10.0f %10.0f\n", "export: manifest", t.value("manifest", 0.0),
                b.value("manifest", 0.0));
    std::printf("%-34s %10.0f %10s\n", "stage (native validation)", t.value("stage", 0.0), "-");
    std::printf("%-34s %10.0f %10.0f\n", "target: context + manifest load", target_manifest,
                b.value("loadManifest", 0.0));
    std::printf("%-34s %10.0f %10s\n", "target: blob read-back (pieces)", read_back, "(in restore)");
    std::printf("%-34s %10.0f %10.0f\n", "target: restore (decode, write, read back)",
                restore_rest + read_back, b.value("restore", 0.0));
    std::printf("%-34s %10.0f %10.0f\n", "verify (after the restart)", verify, b.value("verify", 0.0));
    const double program_work = t.value("read", 0.0) + t.value("blobs", 0.0) + t.value("manifest", 0.0) +
                                t.value("stage", 0.0) + target_manifest + read_back + restore_rest + verify;
    const double bare_work = b.value("read", 0.0) + b.value("blobs", 0.0) + b.value("manifest", 0.0) +
                             b.value("loadManifest", 0.0) + b.value("restore", 0.0) + b.value("verify", 0.0);
    std::printf("%-34s %10.0f %10.0f   ratio %.2fx\n", "sum of the phases", program_work, bare_work,
                program_work / bare_work);
    std::printf("whole run from the first start to activation (three starts, seeding included): %.0f ms\n",
                whole_ms);
    const double blob_kib = count * size / 1024.0;
    std::printf("peak RSS in KiB (x the blob bytes) of the web processes, start by start: %s\n",
                kib_list(peaks.of("WebKitWebProces"), blob_kib).c_str());
    std::printf("  of the network processes: %s\n", kib_list(peaks.of("WebKitNetworkP"), blob_kib).c_str());
    std::printf("  bare page's web process: %s; network process: %s\n",
                kib_list(bare_peaks.of("WebKitWebProces"), blob_kib).c_str(),
                kib_list(bare_peaks.of("WebKitNetworkP"), blob_kib).c_str());
    return 0;
}
