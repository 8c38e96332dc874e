/*
 * Passes each Backend call straight to the wrapped backend in m_inner and hands its result back
 * untouched. Arguments taken by reference go through as they are, while tasks and callbacks taken
 * by value are moved on. No state is kept between calls and no errors are handled, so order,
 * thread and failure rules are those of the wrapped object. m_inner is dereferenced without a
 * check, so the wrapper must be built with a non-null backend.
 */
#include "framework/forwarding_backend.h"

#include <utility>

namespace korvane::fw {

// The wrapped backend gets the engine's sink itself, so what it reports there does not pass
// through the wrapper. A subclass that must see those events has to pass a sink of its own.
Result<void> ForwardingBackend::initialize(const BackendSetup& setup, EngineSink& sink) {
    return m_inner->initialize(setup, sink);
}

Result<InstanceRole> ForwardingBackend::acquire_single_instance(const BackendSetup& setup) {
    return m_inner->acquire_single_instance(setup);
}

void ForwardingBackend::release_single_instance() {
    m_inner->release_single_instance();
}

void ForwardingBackend::run_loop() {
    m_inner->run_loop();
}

void ForwardingBackend::quit_loop() {
    m_inner->quit_loop();
}

// The task is moved along, so an override that still needs it must use it before calling this base
// version.
void ForwardingBackend::post(std::function<void()> task) {
    m_inner->post(std::move(task));
}

// The caller receives the wrapped backend's own window object, owned through the unique_ptr. Later
// calls on that window go directly to it, not through this class.
Result<std::unique_ptr<NativeWindow>> ForwardingBackend::create_window(const WindowSpec& spec, const Url& url,
                                                                       WindowSink& sink) {
    return m_inner->create_window(spec, url, sink);
}

// An override that wants to see or change the cookies can wrap `done` in its own callback before
// forwarding.
void ForwardingBackend::get_cookies(const std::optional<Url>& url, CookiesDone done) {
    m_inner->get_cookies(url, std::move(done));
}

void ForwardingBackend::set_cookie(const Cookie& cookie, CookieOpDone done) {
    m_inner->set_cookie(cookie, std::move(done));
}

void ForwardingBackend::delete_cookie(const Cookie& cookie, CookieOpDone done) {
    m_inner->delete_cookie(cookie, std::move(done));
}

Result<std::vector<Monitor>> ForwardingBackend::available_monitors() {
    return m_inner->available_monitors();
}

Result<std::optional<Monitor>> ForwardingBackend::primary_monitor() {
    return m_inner->primary_monitor();
}

Result<PhysicalPosition<double>> ForwardingBackend::cursor_position() {
    return m_inner->cursor_position();
}

bool ForwardingBackend::network_available() {
    return m_inner->network_available();
}

Result<std::unique_ptr<NativeTray>> ForwardingBackend::create_tray(const TraySpec& spec, TraySink& sink) {
    return m_inner->create_tray(spec, sink);
}

Result<void> ForwardingBackend::grab_shortcut(const Shortcut& shortcut) {
    return m_inner->grab_shortcut(shortcut);
}

Result<void> ForwardingBackend::ungrab_shortcut(const Shortcut& shortcut) {
    return m_inner->ungrab_shortcut(shortcut);
}

void ForwardingBackend::read_clipboard_text(ClipboardTextDone done) {
    m_inner->read_clipboard_text(std::move(done));
}

void ForwardingBackend::read_clipboard_image(ClipboardImageDone done) {
    m_inner->read_clipboard_image(std::move(done));
}

std::unique_ptr<ToastClient> ForwardingBackend::create_toast_client() {
    return m_inner->create_toast_client();
}

void ForwardingBackend::open_url(const std::string& url, OpenDone done) {
    m_inner->open_url(url, std::move(done));
}

void ForwardingBackend::open_path(const std::filesystem::path& path, OpenDone done) {
    m_inner->open_path(path, std::move(done));
}

void ForwardingBackend::reveal_item_in_dir(const std::filesystem::path& path, OpenDone done) {
    m_inner->reveal_item_in_dir(path, std::move(done));
}

void ForwardingBackend::open_notification_settings(const std::string& fallback_uri, OpenDone done) {
    m_inner->open_notification_settings(fallback_uri, std::move(done));
}

Result<void> ForwardingBackend::destroy_posting(const std::string& label) {
    return m_inner->destroy_posting(label);
}

void ForwardingBackend::restart_process(const std::filesystem::path& executable,
                                        const std::vector<std::string>& args) {
    m_inner->restart_process(executable, args);
}

// Forwarded like the rest: an override that must not end the process has to leave out the call to
// this version.
void ForwardingBackend::exit_process(int code, const std::string& message) {
    m_inner->exit_process(code, message);
}

}  // namespace korvane::fw
