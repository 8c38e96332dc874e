// A backend wrapper for tests that run the application in their own process up to a restart: it
// forwards everything to the wrapped backend except the restart, which would replace the test's
// process; that is recorded instead (the application then ends its loop, as with any backend that
// returns from a restart), and the test runs the recorded start itself.
//
// Threads: the restart is recorded on the main thread; restart() may be read from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/forwarding_backend.h"

namespace korvane::gtk::testing {

// The program file and arguments the application asked to restart with.
struct RecordedRestart {
    std::filesystem::path executable;
    std::vector<std::string> args;
};

class RestartRecord {
public:
    void set(RecordedRestart restart) {
        std::lock_guard lock(m_mutex);
        m_restart = std::move(restart);
    }
    std::optional<RecordedRestart> get() const {
        std::lock_guard lock(m_mutex);
        return m_restart;
    }

private:
    mutable std::mutex m_mutex;
    std::optional<RecordedRestart> m_restart;
};

class RestartRecorder final : public fw::ForwardingBackend {
public:
    RestartRecorder(std::unique_ptr<fw::Backend> inner, std::shared_ptr<RestartRecord> record)
        : ForwardingBackend(std::move(inner)), m_record(std::move(record)) {}

    void restart_process(const std::filesystem::path& executable,
                         const std::vector<std::string>& args) override {
        m_record->set({executable, args});
    }

private:
    std::shared_ptr<RestartRecord> m_record;
};

}  // namespace korvane::gtk::testing
