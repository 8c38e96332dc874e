// A file manager's org.freedesktop.FileManager1 for tests: owns the name on the session bus and
// records the items that ShowItems is asked to reveal, so that a program's "show in folder" never
// falls back to the desktop's default application for folders (which depends on the machine, may
// start a real file manager, and leaves GIO's caches of applications behind).
//
// Threads: it serves on a thread of its own with its own GLib main context, so a caller that blocks
// its main thread on the call still gets an answer; every method may be called from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace korvane::test {

class FakeFileManager {
public:
    // Returns once the fake owns its name on the session bus of the environment.
    static Result<std::unique_ptr<FakeFileManager>> start();
    ~FakeFileManager();
    FakeFileManager(const FakeFileManager&) = delete;
    FakeFileManager& operator=(const FakeFileManager&) = delete;

    // The URIs of every ShowItems call, call by call.
    std::vector<std::vector<std::string>> shown_items() const;
    // From now on ShowItems is answered only by answer_held(), as by a file manager slow to start.
    void hold_answers();
    // The ShowItems calls waiting for their answer.
    std::size_t held() const;
    // Answers the calls waiting, and every later one at once.
    void answer_held();

    struct Impl;

private:
    explicit FakeFileManager(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace korvane::test
