// A backend that hands every call to another backend: the base of wrappers that change a few calls
// (serve some pages themselves, record a restart instead of making it) and leave the rest to the
// backend they wrap, so that the product's code paths stay the ones that run.
//
// Threads and ownership: as the wrapped backend's (backend.h); the wrapper owns it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/backend.h"

namespace korvane::fw {

class ForwardingBackend : public Backend {
public:
    explicit ForwardingBackend(std::unique_ptr<Backend> inner) : m_inner(std::move(inner)) {}

    Result<void> initialize(const BackendSetup& setup, EngineSink& sink) override;
    Result<InstanceRole> acquire_single_instance(const BackendSetup& setup) override;
    void release_single_instance() override;
    void run_loop() override;
    void quit_loop() override;
    void post(std::function<void()> task) override;
    Result<std::unique_ptr<NativeWindow>> create_window(const WindowSpec& spec, const Url& url,
                                                        WindowSink& sink) override;
    void get_cookies(const std::optional<Url>& url, CookiesDone done) override;
    void set_cookie(const Cookie& cookie, CookieOpDone done) override;
    void delete_cookie(const Cookie& cookie, CookieOpDone done) override;
    Result<std::vector<Monitor>> available_monitors() override;
    Result<std::optional<Monitor>> primary_monitor() override;
    Result<PhysicalPosition<double>> cursor_position() override;
    bool network_available() override;
    Result<std::unique_ptr<NativeTray>> create_tray(const TraySpec& spec, TraySink& sink) override;
    Result<void> grab_shortcut(const Shortcut& shortcut) override;
    Result<void> ungrab_shortcut(const Shortcut& shortcut) override;
    void read_clipboard_text(ClipboardTextDone done) override;
    void read_clipboard_image(ClipboardImageDone done) override;
    std::unique_ptr<ToastClient> create_toast_client() override;
    void open_url(const std::string& url, OpenDone done) override;
    void open_path(const std::filesystem::path& path, OpenDone done) override;
    void reveal_item_in_dir(const std::filesystem::path& path, OpenDone done) override;
    void open_notification_settings(const std::string& fallback_uri, OpenDone done) override;
    Result<void> destroy_posting(const std::string& label) override;
    void restart_process(const std::filesystem::path& executable,
                         const std::vector<std::string>& args) override;
    void exit_process(int code, const std::string& message) override;

protected:
    Backend& inner() { return *m_inner; }

private:
    std::unique_ptr<Backend> m_inner;
};

}  // namespace korvane::fw
