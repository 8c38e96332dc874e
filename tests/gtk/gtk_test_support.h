// Helpers for the real-window tests: one GTK initialisation per process, a private temporary folder,
// and waiting on the main loop for a condition (never sleeping).
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace korvane::gtk::testing {

// Initialises GTK on the X11 backend once and marks this thread as the main thread.
void init_gtk_once();

// Iterates the default main context until `done` holds or `timeout` passes; returns `done()`.
bool spin_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(15));

// A fresh folder under the system temporary folder, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

}  // namespace korvane::gtk::testing
