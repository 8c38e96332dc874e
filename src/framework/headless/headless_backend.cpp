/*
 * Plays the part of a desktop for the framework in memory: one thread runs posted tasks in FIFO
 * order, while windows, trays, cookies, shortcuts and hand-overs become entries in maps and lists
 * that tests read back. Operations that can be made to fail consult the injected failures first,
 * then change or record state under one mutex. That mutex is not recursive, so failure checks come
 * before the lock is taken, and tasks, sinks and completion callbacks run after it is released.
 * Callbacks are answered before the call returns. Work from other threads reaches the loop through
 * the queue, and whatever is still queued when the loop ends is destroyed unrun.
 */
#include "framework/headless/headless_backend.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "framework/headless/headless_window.h"

namespace korvane::headless {

namespace {

// The work area is 40 pixels shorter than the monitor, so code that mixes up the two gets a
// different height: 1040 against 1080.
fw::Monitor default_monitor() {
    fw::Monitor monitor;
    monitor.name = "headless-0";
    monitor.position = {0, 0};
    monitor.size = {1920, 1080};
    monitor.work_area_position = {0, 0};
    monitor.work_area_size = {1920, 1040};
    monitor.scale_factor = 1.0;
    return monitor;
}

}  // namespace

// The cookie jar is built from the member m_clock, not the parameter, which may have been moved
// from or be null. This relies on m_clock being declared before m_cookies in the class.
HeadlessBackend::HeadlessBackend(std::shared_ptr<fw::Clock> clock)
    : m_clock(clock ? std::move(clock) : fw::make_real_clock()), m_cookies(m_clock) {
    m_monitors = {default_monitor()};
    m_primary = 0;
}

HeadlessBackend::~HeadlessBackend() {
    // Declared outside the locked block so the tasks die after the mutex is released. Destroying a
    // task destroys its captures, whose destructors may call back into this backend.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_mutex);
        dropped.swap(m_queue);
    }
}

// ---- Injected failures, as the operations meet them ----

std::optional<std::string> HeadlessBackend::check_failure(Op op, const std::string& label) {
    std::lock_guard lock(m_mutex);
    for (auto it = m_failures.begin(); it != m_failures.end(); ++it) {
        // An entry without a label matches every label; one with a label needs an exact match. The
        // first match in the list wins, so an earlier general failure hides a later specific one.
        if (it->op != op || (it->label && *it->label != label) || it->remaining == 0) continue;
        std::string error = it->error;
        // Only positive counts run down: with 2, the first call leaves 1, and the second reaches 0
        // and erases the entry. A count of -1 is never decremented and keeps failing. The error
        // text is copied beforehand because erasing destroys it.
        if (it->remaining > 0 && --it->remaining == 0) m_failures.erase(it);
        return error;
    }
    return std::nullopt;
}

// ---- Records the windows and trays write ----

void HeadlessBackend::record_op(const std::string& label, std::string op, std::string detail) {
    std::lock_guard lock(m_mutex);
    m_ops.push_back({label, std::move(op), std::move(detail)});
}

void HeadlessBackend::record_emit(EmitRecord record) {
    std::lock_guard lock(m_mutex);
    m_emits.push_back(std::move(record));
}

void HeadlessBackend::record_channel(ChannelRecord record) {
    std::lock_guard lock(m_mutex);
    m_channels.push_back(std::move(record));
}

bool HeadlessBackend::tray_host() const {
    std::lock_guard lock(m_mutex);
    return m_tray_host;
}

void HeadlessBackend::record_tray_visible(const std::string& id, bool visible) {
    std::lock_guard lock(m_mutex);
    auto it = m_trays.find(id);
    // An id without an entry is ignored; no entry is created for it.
    if (it != m_trays.end()) it->second.record.visible = visible;
}

void HeadlessBackend::window_gone(const std::string& label, const std::shared_ptr<WindowState>& state) {
    std::lock_guard lock(m_mutex);
    auto it = m_windows.find(label);
    // Comparing the state as well as the label keeps a late report from an old window from
    // removing a newer window that has reused its label.
    if (it != m_windows.end() && it->second.state == state) m_windows.erase(it);
}

// ---- Loop ----

bool HeadlessBackend::loop_running() const {
    std::lock_guard lock(m_mutex);
    // Turns false as soon as a quit is requested, even while the current task is still finishing.
    return m_running && !m_quit;
}

void HeadlessBackend::run_loop() {
    std::unique_lock lock(m_mutex);
    m_loop_thread = std::this_thread::get_id();
    m_running = true;
    m_quit = false;
    while (true) {
        // The predicate is checked before sleeping, so tasks posted before the loop started are
        // picked up at once.
        m_queue_ready.wait(lock, [&] { return m_quit || !m_queue.empty(); });
        // Quit is tested before the queue, so it takes precedence over waiting work: if the first
        // of three queued tasks quits the loop, the other two never run.
        if (m_quit) break;
        auto task = std::move(m_queue.front());
        m_queue.pop_front();
        // The mutex is free while the task runs, since tasks call post() and the recording
        // methods, which lock it themselves.
        lock.unlock();
        task();
        task = nullptr;  // captures die on the loop thread, like the platform objects they may hold
        lock.lock();
    }
    m_running = false;
    m_ended = true;
    // Tasks still queued are dropped: whoever waits on one sees a broken promise.
    std::deque<std::function<void()>> dropped;
    // m_ended is set and the queue emptied under the same lock, so no task can slip in between and
    // stay queued for good. The dropped tasks are destroyed on return, after the unlock.
    dropped.swap(m_queue);
    lock.unlock();
}

void HeadlessBackend::quit_loop() {
    std::lock_guard lock(m_mutex);
    m_quit = true;
    m_queue_ready.notify_all();
}

void HeadlessBackend::post(std::function<void()> task) {
    std::unique_lock lock(m_mutex);
    // Only an ended loop refuses tasks. Before the loop starts they are queued and wait for it.
    if (m_ended) {
        lock.unlock();
        return;  // the task is destroyed here, outside the lock
    }
    m_queue.push_back(std::move(task));
    m_queue_ready.notify_one();
}

bool HeadlessBackend::run_on_loop(std::function<void()> fn) {
    // On the loop thread the function must run inline: waiting there for a queued task would block
    // the only thread able to run it.
    if (on_loop_thread() && loop_running()) {
        fn();
        return true;
    }
    {
        std::lock_guard lock(m_mutex);
        // After a quit the loop takes no more tasks, so give up here. This also covers a call from
        // the loop thread once it has asked to quit, which would otherwise wait for itself.
        if (m_ended || m_quit) return false;
    }
    auto promise = std::make_shared<std::promise<void>>();
    auto future = promise->get_future();
    post([promise, fn = std::move(fn)] {
        fn();
        promise->set_value();
    });
    // Leaves the queued task as the only owner of the promise. If the loop drops the task, the
    // promise breaks and get() throws; with a reference kept here, the caller would wait forever.
    promise.reset();
    try {
        future.get();
        return true;
    } catch (const std::future_error&) {
        return false;
    }
}

// ---- Backend: set-up and process ----

Result<void> HeadlessBackend::initialize(const fw::BackendSetup& setup, fw::EngineSink& sink) {
    if (auto error = check_failure(Op::Initialize)) return Err(*error);
    std::lock_guard lock(m_mutex);
    // Keeps a plain pointer, so the sink must outlive its use by this backend.
    m_engine = &sink;
    m_scheme_names = setup.scheme_names;
    return {};
}

Result<fw::InstanceRole> HeadlessBackend::acquire_single_instance(const fw::BackendSetup&) {
    std::lock_guard lock(m_mutex);
    return m_secondary ? fw::InstanceRole::Secondary : fw::InstanceRole::Primary;
}

void HeadlessBackend::release_single_instance() {}

void HeadlessBackend::restart_process(const std::filesystem::path& executable,
                                      const std::vector<std::string>& args) {
    std::lock_guard lock(m_mutex);
    // Arguments and executable go into two lists under one lock, so the same index in both
    // describes the same restart.
    m_restarts.push_back(args);
    m_restart_executables.push_back(executable);
}

void HeadlessBackend::exit_process(int code, const std::string& message) {
    std::lock_guard lock(m_mutex);
    // Only records the request; the process goes on and the call returns to its caller.
    m_exits.push_back({code, message});
}

// ---- Backend: windows ----

Result<std::unique_ptr<fw::NativeWindow>> HeadlessBackend::create_window(const fw::WindowSpec& spec,
                                                                         const Url& url,
                                                                         fw::WindowSink& sink) {
    const std::string& label = spec.attributes.label;
    if (auto error = check_failure(Op::BuildWindow, label)) return Err(*error);
    auto state = std::make_shared<WindowState>();
    {
        std::lock_guard lock(m_mutex);
        // A duplicate label is refused before anything is stored, so the existing window and the
        // build record stay as they were.
        if (m_windows.count(label)) return Err("a window with the label `" + label + "` already exists");
        const auto& a = spec.attributes;
        auto primary = primary_locked();
        double scale = primary ? primary->scale_factor : 1.0;
        state->attributes = a;
        state->scripts = spec.scripts;
        state->webview_label = label;
        state->url = url;
        state->visible = a.visible;
        // A window created hidden never starts focused, even when its attributes ask for focus.
        state->focused = a.visible && a.focused;
        state->maximized = a.maximized;
        state->fullscreen = a.fullscreen;
        state->scale_factor = scale;
        // Attributes are in logical units and the state in physical pixels: 800 by 600 at scale
        // 1.5 becomes 1200 by 900. Negative sizes are raised to 0 first, because the target type
        // is unsigned.
        state->size = {static_cast<uint32_t>(std::lround(std::max(0.0, a.width) * scale)),
                       static_cast<uint32_t>(std::lround(std::max(0.0, a.height) * scale))};
        // An explicit position needs both coordinates. With only one given, the window is centred
        // if that was asked for, and otherwise keeps the default position.
        if (a.x && a.y) {
            state->position = {static_cast<int32_t>(std::lround(*a.x * scale)),
                               static_cast<int32_t>(std::lround(*a.y * scale))};
        } else if (a.center && primary) {
            // Centres on the whole monitor, not its work area: 800 by 600 on a 1920 by 1080
            // monitor at the origin lands at 560, 240. The casts to signed let an oversized window
            // get a negative offset; a width of 2000 gives -40.
            state->position = {
                primary->position.x +
                    (static_cast<int32_t>(primary->size.width) - static_cast<int32_t>(state->size.width)) / 2,
                primary->position.y +
                    (static_cast<int32_t>(primary->size.height) - static_cast<int32_t>(state->size.height)) /
                        2};
        }
        // The map and the native window share one state object, so changes made through either are
        // seen by both.
        m_windows[label] = LiveWindow{state, &sink};
        m_built.push_back(spec);
    }
    return std::unique_ptr<fw::NativeWindow>(std::make_unique<HeadlessWindow>(*this, state, sink));
}

std::optional<HeadlessBackend::LiveWindow> HeadlessBackend::live_window(const std::string& label) const {
    std::lock_guard lock(m_mutex);
    auto it = m_windows.find(label);
    if (it == m_windows.end()) return std::nullopt;
    // The copy shares ownership of the state, which therefore stays alive even if the window's
    // entry is erased meanwhile.
    return it->second;
}

fw::TraySink* HeadlessBackend::live_tray_sink(const std::string& id) const {
    std::lock_guard lock(m_mutex);
    auto it = m_trays.find(id);
    return it == m_trays.end() ? nullptr : it->second.sink;
}

Result<void> HeadlessBackend::destroy_posting(const std::string& label) {
    // Has no effect of its own; it only gives an injected failure the chance to refuse the posting
    // of a destroy.
    if (auto error = check_failure(Op::DestroyPost, label)) return Err(*error);
    return {};
}

// ---- Backend: cookies ----

void HeadlessBackend::get_cookies(const std::optional<Url>& url, CookiesDone done) {
    if (auto error = check_failure(Op::Cookies)) return done(Err(*error));
    done(url ? m_cookies.for_url(*url) : m_cookies.all());
}

void HeadlessBackend::set_cookie(const fw::Cookie& cookie, CookieOpDone done) {
    if (auto error = check_failure(Op::SetCookie)) return done(Err(*error));
    done(m_cookies.set(cookie));
}

void HeadlessBackend::delete_cookie(const fw::Cookie& cookie, CookieOpDone done) {
    if (auto error = check_failure(Op::DeleteCookie)) return done(Err(*error));
    m_cookies.remove(cookie);
    done({});
}

// ---- Backend: monitors, tray, shortcuts, opener ----

std::optional<fw::Monitor> HeadlessBackend::primary_locked() const {
    // The caller must already hold m_mutex. An index beyond the monitor list counts as unset and
    // falls through to the search below.
    if (m_primary && *m_primary < m_monitors.size()) return m_monitors[*m_primary];
    // As the real backends do: the monitor that holds (0, 0).
    for (const auto& monitor : m_monitors) {
        // Right and bottom edges are exclusive: a monitor at x -1920 with width 1920 ends at 0 and
        // does not hold the origin. The sums are 64-bit so that large sizes cannot overflow.
        if (monitor.position.x <= 0 && monitor.position.y <= 0 &&
            monitor.position.x + static_cast<int64_t>(monitor.size.width) > 0 &&
            monitor.position.y + static_cast<int64_t>(monitor.size.height) > 0) {
            return monitor;
        }
    }
    return std::nullopt;
}

Result<std::vector<fw::Monitor>> HeadlessBackend::available_monitors() {
    if (auto error = check_failure(Op::Monitors)) return Err(*error);
    std::lock_guard lock(m_mutex);
    return m_monitors;
}

Result<std::optional<fw::Monitor>> HeadlessBackend::primary_monitor() {
    if (auto error = check_failure(Op::PrimaryMonitor)) return Err(*error);
    std::lock_guard lock(m_mutex);
    return primary_locked();
}

Result<fw::PhysicalPosition<double>> HeadlessBackend::cursor_position() {
    if (auto error = check_failure(Op::Cursor)) return Err(*error);
    std::lock_guard lock(m_mutex);
    return m_cursor;
}

bool HeadlessBackend::network_available() {
    std::lock_guard lock(m_mutex);
    // Counted on each call, whatever the answer.
    ++m_network_queries;
    return m_network_available;
}

void HeadlessBackend::report_tray_host(bool present, const std::optional<std::string>& id) {
    std::vector<fw::TraySink*> sinks;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [tray_id, tray] : m_trays) {
            if (!id || tray_id == *id) sinks.push_back(tray.sink);
        }
    }
    // Sinks are called without the mutex, because a handler may call back into the backend.
    for (fw::TraySink* sink : sinks)
        sink->on_host_changed(present);
}

Result<std::unique_ptr<fw::NativeTray>> HeadlessBackend::create_tray(const fw::TraySpec& spec,
                                                                     fw::TraySink& sink) {
    if (auto error = check_failure(Op::TrayBuild, spec.id)) return Err(*error);
    bool host = false;
    {
        std::lock_guard lock(m_mutex);
        // A tray built under an id already in use replaces the earlier entry.
        m_trays[spec.id] = LiveTray{TrayRecord{spec, true}, &sink};
        host = m_tray_host;
    }
    // A host that runs finds the new icon a moment later.
    if (host) post([this, id = spec.id] { report_tray_host(true, id); });
    return std::unique_ptr<fw::NativeTray>(std::make_unique<HeadlessTray>(*this, spec.id));
}

Result<void> HeadlessBackend::grab_shortcut(const fw::Shortcut& shortcut) {
    if (auto error = check_failure(Op::ShortcutRegister)) return Err(*error);
    std::lock_guard lock(m_mutex);
    // Only combinations marked as taken are refused. Grabbing the same one twice succeeds and
    // lists it twice.
    if (m_taken_shortcuts.count(shortcut.id())) {
        return Err("the combination " + shortcut.to_string() + " is held by another program");
    }
    m_grabbed.push_back(shortcut);
    return {};
}

Result<void> HeadlessBackend::ungrab_shortcut(const fw::Shortcut& shortcut) {
    if (auto error = check_failure(Op::ShortcutUnregister)) return Err(*error);
    std::lock_guard lock(m_mutex);
    // Removes every equal entry, so one release undoes repeated grabs; releasing a combination
    // that was not grabbed succeeds too.
    std::erase(m_grabbed, shortcut);
    return {};
}

void HeadlessBackend::set_clipboard_text(std::optional<std::string> text) {
    std::lock_guard lock(m_mutex);
    m_clipboard_text = std::move(text);
}

void HeadlessBackend::set_clipboard_image(std::optional<fw::RgbaImage> image) {
    std::lock_guard lock(m_mutex);
    m_clipboard_image = std::move(image);
}

void HeadlessBackend::read_clipboard_text(ClipboardTextDone done) {
    std::optional<std::string> text;
    {
        std::lock_guard lock(m_mutex);
        // Copied under the lock and handed over after it, so the callback may use the backend,
        // even to change the clipboard.
        text = m_clipboard_text;
    }
    done(std::move(text));
}

void HeadlessBackend::read_clipboard_image(ClipboardImageDone done) {
    std::optional<fw::RgbaImage> image;
    {
        std::lock_guard lock(m_mutex);
        image = m_clipboard_image;
    }
    done(std::move(image));
}

std::unique_ptr<fw::ToastClient> HeadlessBackend::create_toast_client() {
    return m_toasts->make_client();
}

void HeadlessBackend::open_url(const std::string& url, OpenDone done) {
    done(record_hand_over(Op::OpenUrl, m_opened_urls, url));
}

void HeadlessBackend::open_path(const std::filesystem::path& path, OpenDone done) {
    done(record_hand_over(Op::OpenPath, m_opened_paths, path.string()));
}

void HeadlessBackend::reveal_item_in_dir(const std::filesystem::path& path, OpenDone done) {
    done(record_hand_over(Op::Reveal, m_revealed, path.string()));
}

void HeadlessBackend::open_notification_settings(const std::string& fallback_uri, OpenDone done) {
    // Three outcomes: an error is passed on, true means a settings program took the request, and
    // false sends the fallback address through open_url, where it is recorded and can meet an
    // injected OpenUrl failure.
    Result<bool> started = m_toasts->open_settings();
    if (!started) return done(Err(started.error()));
    if (*started) return done({});
    open_url(fallback_uri, std::move(done));
}

Result<void> HeadlessBackend::record_hand_over(Op op, std::vector<std::string>& record, std::string target) {
    // A failed hand-over leaves no record, so the lists hold only targets that were accepted.
    if (auto error = check_failure(op)) return Err(*error);
    std::lock_guard lock(m_mutex);
    record.push_back(std::move(target));
    return {};
}

}  // namespace korvane::headless
