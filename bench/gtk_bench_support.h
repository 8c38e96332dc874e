// What the benchmarks that drive real webviews (gtk_*) share: the CPU time of the whole program, the
// load average a run is read beside, the median of a run's samples, and the watchdog of a run.
#pragma once

#include <dirent.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "framework/app.h"

namespace korvane::gtkbench {

inline double median_of(std::vector<double> runs) {
    if (runs.empty()) return 0;
    std::sort(runs.begin(), runs.end());
    const std::size_t half = runs.size() / 2;
    return runs.size() % 2 ? runs[half] : (runs[half - 1] + runs[half]) / 2;
}

// One run of a side: its wall time and the CPU time of the whole program (in the unit the benchmark
// records them in), and the load average read beside them.
struct Sample {
    double wall = 0;
    double cpu = 0;
    double load = 0;
};

// Each figure's median over a side's runs.
inline Sample median_sample(const std::vector<Sample>& samples) {
    std::vector<double> wall, cpu, load;
    for (const Sample& s : samples) {
        wall.push_back(s.wall);
        cpu.push_back(s.cpu);
        load.push_back(s.load);
    }
    return {median_of(std::move(wall)), median_of(std::move(cpu)), median_of(std::move(load))};
}

// The one-minute load average.
inline double load_average() {
    std::ifstream file("/proc/loadavg");
    double load = 0;
    file >> load;
    return load;
}

// CPU seconds of this process and of every process descended from it (the web and network
// processes, through any sandbox launcher in between).
inline double program_cpu_seconds() {
    timespec own{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own);
    double total = static_cast<double>(own.tv_sec) + static_cast<double>(own.tv_nsec) * 1e-9;
    std::map<long, std::vector<std::pair<long, double>>> children;  // parent -> (pid, cpu seconds)
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            const long pid = std::strtol(entry->d_name, nullptr, 10);
            if (pid <= 0) continue;
            std::ifstream file(std::string("/proc/") + entry->d_name + "/stat");
            std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            // The fields after the command name, which ends at the last ')'.
            const auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream fields(stat.substr(close + 2));
            std::string state;
            long parent = 0;
            fields >> state >> parent;
            std::string skip;
            for (int i = 0; i < 9; ++i)
                fields >> skip;
            double user = 0, system = 0;
            fields >> user >> system;
            children[parent].emplace_back(pid, (user + system) / tick);
        }
        closedir(proc);
    }
    std::vector<long> open{static_cast<long>(getpid())};
    while (!open.empty()) {
        const long parent = open.back();
        open.pop_back();
        for (auto [pid, cpu] : children[parent]) {
            total += cpu;
            open.push_back(pid);
        }
    }
    return total;
}

// A run that never reports ends the program (exit code 3) instead of hanging it: arm() at the start of
// each run replaces the deadline of the one before.
class RunWatchdog {
public:
    RunWatchdog() = default;
    RunWatchdog(const RunWatchdog&) = delete;
    RunWatchdog& operator=(const RunWatchdog&) = delete;
    ~RunWatchdog() {
        if (m_source != 0) g_source_remove(m_source);
    }

    void arm(const fw::App& app) {
        if (m_source != 0) g_source_remove(m_source);
        m_app = app;
        m_source = g_timeout_add_seconds(600, &RunWatchdog::expire, this);
    }

private:
    static gboolean expire(gpointer data) {
        auto* self = static_cast<RunWatchdog*>(data);
        std::fprintf(stderr, "a run did not finish\n");
        self->m_source = 0;
        self->m_app->exit(3);
        return G_SOURCE_REMOVE;
    }

    guint m_source = 0;
    std::optional<fw::App> m_app;
};

}  // namespace korvane::gtkbench
