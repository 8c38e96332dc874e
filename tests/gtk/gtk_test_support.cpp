#include "gtk/gtk_test_support.h"

#include <gdk/gdk.h>

#include <cstdlib>
#include <stdexcept>

#include "framework/gtk/main_thread.h"

namespace korvane::gtk::testing {

void init_gtk_once() {
    static const bool initialised = [] {
        gdk_set_allowed_backends("x11");
        if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("no X display (run under xvfb-run)");
        mark_main_thread();
        return true;
    }();
    (void)initialised;
}

bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // A short timeout source wakes the iteration so that the deadline is checked even when idle.
        bool fired = false;
        guint tick = g_timeout_add(
            20,
            [](gpointer flag) {
                *static_cast<bool*>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &fired);
        g_main_context_iteration(nullptr, TRUE);
        if (!fired) g_source_remove(tick);
    }
    return true;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvane-gtk-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

}  // namespace korvane::gtk::testing
