/*
 * Runs an app on a thread of its own over a headless backend, so that a test can drive it from
 * outside. start() launches the loop thread and blocks until the app is built or the build fails;
 * the loop thread then records run events, readiness and the exit code. Both sides share this
 * state under one mutex, and a condition variable announces each change. stop(), which the
 * destructor calls too, ends the loop, joins the thread and only then shuts the app down.
 */
#include "framework/headless/headless_app.h"

#include "framework/app_core.h"

#include <utility>

namespace korvane::headless {

fw::AppConfig HeadlessOptions::default_config() {
    fw::AppConfig config;
    config.identifier = "com.korvane.app";
    config.product_name = "Korvane";
    config.version = "0.1.0";
    config.local_scheme = "korvane";
    return config;
}

Result<std::unique_ptr<HeadlessApp>> HeadlessApp::start(fw::Builder builder, HeadlessOptions options) {
    std::unique_ptr<HeadlessApp> harness(new HeadlessApp());
    harness->m_clock = options.clock ? options.clock : fw::make_real_clock();
    // Writing the chosen clock back makes the builder in loop_main use the same clock as the
    // backend.
    options.clock = harness->m_clock;
    auto backend = std::make_unique<HeadlessBackend>(harness->m_clock);
    // A borrowed pointer: ownership moves to the loop thread and on into build().
    harness->m_backend = backend.get();
    if (options.prepare_backend) options.prepare_backend(*backend);
    // Read now because options is moved into the thread below.
    bool wait_ready = options.wait_ready;

    harness->m_thread = std::thread(&HeadlessApp::loop_main, harness.get(), std::move(builder),
                                    std::move(backend), std::move(options));
    {
        std::unique_lock lock(harness->m_mutex);
        harness->m_changed.wait(lock, [&] { return harness->m_built || harness->m_build_error.has_value(); });
        if (harness->m_build_error) {
            std::string error = *harness->m_build_error;
            lock.unlock();
            harness->m_thread.join();
            harness->m_backend = nullptr;
            // Marks the harness as finished, so the destructor's stop() returns at once.
            harness->m_shut_down = true;
            return Err(error);
        }
    }
    if (wait_ready) harness->wait_ready();
    return harness;
}

void HeadlessApp::loop_main(fw::Builder builder, std::unique_ptr<HeadlessBackend> backend,
                            HeadlessOptions options) {
    builder.clock(options.clock).args(options.args);
    auto app = builder.build(options.config, std::move(backend));
    if (!app) {
        std::lock_guard lock(m_mutex);
        m_build_error = app.error();
        m_changed.notify_all();
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        m_app = *app;
        m_built = true;
        m_changed.notify_all();
    }
    auto user_handler = std::move(options.on_run_event);
    // The user handler runs before the mutex is taken, so it can call locking methods such as
    // run_events() without deadlock.
    int code = app->run_until_exit([this, user_handler](fw::App& running, const fw::RunEvent& event) {
        // The test's handler first: a test woken by Ready must see what its handler did.
        if (user_handler) user_handler(running, event);
        std::lock_guard lock(m_mutex);
        m_events.push_back(event);
        if (event.kind == fw::RunEventKind::Ready) m_ready = true;
        m_changed.notify_all();
    });
    std::lock_guard lock(m_mutex);
    m_ended = true;
    m_exit_code = code;
    m_changed.notify_all();
}

HeadlessApp::~HeadlessApp() {
    stop();
}

bool HeadlessApp::wait_ready(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    // Waiting for the end as well keeps a loop that exits before Ready from using up the whole
    // timeout; the result is then false.
    m_changed.wait_for(lock, timeout, [&] { return m_ready || m_ended; });
    return m_ready;
}

// An empty result means that the timeout passed; the loop keeps running.
std::optional<int> HeadlessApp::wait_for_exit(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    if (!m_changed.wait_for(lock, timeout, [&] { return m_ended; })) return std::nullopt;
    return m_exit_code;
}

bool HeadlessApp::loop_ended() const {
    std::lock_guard lock(m_mutex);
    return m_ended;
}

// The code counts only while the loop still runs; after that the recorded exit code is returned,
// also on repeated calls. Must not be called on the loop thread, for instance from the run-event
// handler, because the thread would then join itself.
int HeadlessApp::stop(int code) {
    {
        std::lock_guard lock(m_mutex);
        if (m_shut_down) return m_exit_code;
    }
    if (!loop_ended() && m_app) m_app->exit(code);
    // Joined without the mutex, which loop_main needs to record its last events and exit code.
    if (m_thread.joinable()) m_thread.join();
    std::lock_guard lock(m_mutex);
    if (m_app) {
        m_app->core()->shutdown();
        m_app.reset();
    }
    m_backend = nullptr;
    m_shut_down = true;
    return m_exit_code;
}

std::vector<fw::RunEvent> HeadlessApp::run_events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
}

// Usable only until stop(), which clears m_backend.
std::future<Answer> HeadlessApp::invoke(const std::string& label, std::optional<Url> url,
                                        const std::string& command, const std::string& args_json_text) {
    return m_backend->invoke(label, std::move(url), command, args_json_text);
}

Answer HeadlessApp::call(const std::string& label, std::optional<Url> url, const std::string& command,
                         const std::string& args_json_text, std::chrono::milliseconds timeout) {
    auto future = invoke(label, std::move(url), command, args_json_text);
    auto answer = wait_for(future, timeout);
    // A default Answer stands for no answer within the timeout.
    if (!answer) return Answer{};
    return std::move(*answer);
}

}  // namespace korvane::headless
