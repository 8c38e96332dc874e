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

#include "framework/backend.h"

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

class RestartRecorder final : public fw::Backend {
public:
    RestartRecorder(std::unique_ptr<fw::Backend> inner, std::shared_ptr<RestartRecord> record)
        : m_inner(std::move(inner)), m_record(std::move(record)) {}

    void restart_process(const std::filesystem::path& executable,
                         const std::vector<std::string>& args) override {
        m_record->set({executable, args});
    }

    Result<void> initialize(const fw::BackendSetup& setup, fw::EngineSink& sink) override {
        return m_inner->initialize(setup, sink);
    }
    Result<fw::InstanceRole> acquire_single_instance(const fw::BackendSetup& setup) override {
        return m_inner->acquire_single_instance(setup);
    }
    void release_single_instance() override { m_inner->release_single_instance(); }
    void run_loop() override { m_inner->run_loop(); }
    void quit_loop() override { m_inner->quit_loop(); }
    void post(std::function<void()> task) override { m_inner->post(std::move(task)); }
    Result<std::unique_ptr<fw::NativeWindow>> create_window(const fw::WindowSpec& spec, const Url& url,
                                                            fw::WindowSink& sink) override {
        return m_inner->create_window(spec, url, sink);
    }
    void get_cookies(const std::optional<Url>& url, CookiesDone done) override {
        m_inner->get_cookies(url, std::move(done));
    }
    void set_cookie(const fw::Cookie& cookie, CookieOpDone done) override {
        m_inner->set_cookie(cookie, std::move(done));
    }
    void delete_cookie(const fw::Cookie& cookie, CookieOpDone done) override {
        m_inner->delete_cookie(cookie, std::move(done));
    }
    Result<std::vector<fw::Monitor>> available_monitors() override { return m_inner->available_monitors(); }
    Result<std::optional<fw::Monitor>> primary_monitor() override { return m_inner->primary_monitor(); }
    Result<fw::PhysicalPosition<double>> cursor_position() override { return m_inner->cursor_position(); }
    Result<std::unique_ptr<fw::NativeTray>> create_tray(const fw::TraySpec& spec,
                                                        fw::TraySink& sink) override {
        return m_inner->create_tray(spec, sink);
    }
    Result<void> grab_shortcut(const fw::Shortcut& shortcut) override {
        return m_inner->grab_shortcut(shortcut);
    }
    Result<void> ungrab_shortcut(const fw::Shortcut& shortcut) override {
        return m_inner->ungrab_shortcut(shortcut);
    }
    void read_clipboard_text(ClipboardTextDone done) override {
        m_inner->read_clipboard_text(std::move(done));
    }
    void read_clipboard_image(ClipboardImageDone done) override {
        m_inner->read_clipboard_image(std::move(done));
    }
    std::unique_ptr<fw::ToastClient> create_toast_client() override { return m_inner->create_toast_client(); }
    Result<bool> open_notification_settings() override { return m_inner->open_notification_settings(); }
    Result<void> open_url(const std::string& url) override { return m_inner->open_url(url); }
    Result<void> open_path(const std::filesystem::path& path) override { return m_inner->open_path(path); }
    Result<void> reveal_item_in_dir(const std::filesystem::path& path) override {
        return m_inner->reveal_item_in_dir(path);
    }
    Result<void> destroy_posting(const std::string& label) override {
        return m_inner->destroy_posting(label);
    }
    void exit_process(int code, const std::string& message) override { m_inner->exit_process(code, message); }

private:
    std::unique_ptr<fw::Backend> m_inner;
    std::shared_ptr<RestartRecord> m_record;
};

}  // namespace korvane::gtk::testing
