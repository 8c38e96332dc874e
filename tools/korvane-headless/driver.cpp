/*
 * Turns script requests into calls on a running application and its headless backend. start() runs
 * the application on the loop thread and blocks until it reports ready or ends; handle() then
 * parses a line, picks the operation and wraps its outcome as "ok" or "fail", while a rejected
 * command answers with "error". m_backend and the shared exit future are the state the operations
 * depend on: a null backend or a ready future means no application to talk to, and restart is the
 * way back. The loop thread fulfils m_exit once per start, so restart must join that thread before
 * it replaces the promise.
 */
#include "driver.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "app/application.h"
#include "desktop/startup_state.h"
#include "desktop/startup_status.h"
#include "desktop/window_labels.h"
#include "framework/app_core.h"
#include "framework/headless/headless_app.h"
#include "framework/window.h"
#include "json_span.h"
#include "shell/tray.h"

namespace korvane::tools {
namespace {

constexpr std::chrono::milliseconds kDefaultTimeout{30000};

// dump() without an indent gives compact text and escapes line breaks inside strings, so an answer
// stays on one line. A null value gives {"ok":null}.
std::string answer_ok(const Json& value) {
    return Json{{"ok", value}}.dump();
}

std::string answer_fail(const std::string& text) {
    return Json{{"fail", text}}.dump();
}

// A member that is absent and one of another type give the same error: both {} and {"op":5} answer
// "missing string `op`".
Result<std::string> text_member(const Json& request, const char* key) {
    auto found = request.find(key);
    if (found == request.end() || !found->is_string())
        return Err(std::string("missing string `") + key + "`");
    return found->get<std::string>();
}

// Success has two forms: an empty optional when `url` is absent or null, and a parsed Url. A text
// that does not parse is an error, so a mistyped address is not taken for no address.
Result<std::optional<Url>> optional_url(const Json& request) {
    auto found = request.find("url");
    if (found == request.end() || found->is_null()) return std::optional<Url>();
    if (!found->is_string()) return Err("`url` must be a string");
    auto url = Url::parse(found->get<std::string>());
    if (!url) return Err("`url` does not parse");
    return std::optional<Url>(*url);
}

// Accepts a non-negative whole number; anything else falls back to the default without an error.
// So 250 means 250 ms, while -5, 1.5 and "250" each mean 30000 ms.
std::chrono::milliseconds timeout_of(const Json& request) {
    auto found = request.find("timeout_ms");
    if (found != request.end() && found->is_number_unsigned()) {
        return std::chrono::milliseconds(found->get<std::uint64_t>());
    }
    return kDefaultTimeout;
}

// The match is exact and case-sensitive; an unknown name is an error, so the stored phase stays as
// it was.
Result<desktop::StartupPhase> phase_named(const std::string& name) {
    if (name == "cold_start") return desktop::StartupPhase::ColdStart;
    if (name == "remote_entry") return desktop::StartupPhase::RemoteEntry;
    if (name == "local_entry") return desktop::StartupPhase::LocalEntry;
    if (name == "identity_locked") return desktop::StartupPhase::IdentityLocked;
    return Err("unknown phase " + name);
}

// `relative` inside `folder`, refusing absolute paths, ".." steps and links that lead out.
Result<std::filesystem::path> inside(const std::filesystem::path& folder, const std::string& relative) {
    const std::filesystem::path wanted(relative);
    if (relative.empty() || wanted.is_absolute()) return Err("the path must be relative to the folder");
    // Normalising first lets harmless ".." steps cancel out: "a/../b" becomes "b" and passes,
    // while "a/../../b" becomes "../b" and is refused.
    for (const auto& part : wanted.lexically_normal()) {
        if (part == "..") return Err("the path leaves the folder");
    }
    std::error_code error;
    // Both paths are resolved through their links before they are compared, since the text check
    // above cannot see where a link leads. The weak form accepts a tail that does not exist, so a
    // missing file is reported later, when it is opened.
    const std::filesystem::path base = std::filesystem::weakly_canonical(folder, error);
    if (error) return Err("the folder cannot be resolved: " + error.message());
    const std::filesystem::path full = std::filesystem::weakly_canonical(base / wanted, error);
    if (error) return Err("the path cannot be resolved: " + error.message());
    // Compares whole path components, not characters: with base /h/data, the path /h/data/x
    // matches to the end of base, but /h/database/x differs at the second name. The four-iterator
    // form also stops correctly when `full` is the shorter path.
    const auto mismatch = std::mismatch(base.begin(), base.end(), full.begin(), full.end());
    if (mismatch.first != base.end()) return Err("the path leaves the folder");
    return full;
}

}  // namespace

// m_exit must stay declared before m_exit_code, because members are initialised in declaration
// order and the future is taken from the promise. It is shared because several methods wait on it
// and read it repeatedly.
Driver::Driver(std::filesystem::path home)
    : m_home(std::move(home)), m_exit_code(m_exit.get_future().share()) {}

// Destroying a std::thread that is still joinable terminates the process, so the loop has to be
// joined here.
Driver::~Driver() {
    stop();
}

Result<void> Driver::start() {
    std::filesystem::create_directories(m_home / "Downloads");
    const std::string home = m_home.string();
    app::LaunchOptions options = app::default_launch_options({"korvane-headless"});
    // The application's look-ups through this hook see three names and find the rest unset. With
    // home /tmp/h, XDG_CONFIG_HOME is /tmp/h/.config. The lambda holds its own copy of the text
    // because it outlives this call.
    options.env = [home](const std::string& name) -> std::optional<std::string> {
        if (name == "HOME") return home;
        if (name == "XDG_CONFIG_HOME") return home + "/.config";
        if (name == "XDG_DATA_HOME") return home + "/.local/share";
        return std::nullopt;
    };

    auto backend = std::make_unique<headless::HeadlessBackend>();
    // Taken before the unique_ptr moves into the thread's lambda; afterwards backend.get() would
    // return null.
    m_backend = backend.get();
    std::promise<std::optional<fw::App>> ready;
    auto ready_future = ready.get_future();
    // The event callback and the loop thread both need the promise, which cannot be copied, so
    // they share it. The optional records whether it is still unfulfilled.
    auto ready_slot = std::make_shared<std::optional<std::promise<std::optional<fw::App>>>>(std::move(ready));
    options.on_run_event = [ready_slot](fw::App& app, const fw::RunEvent& event) {
        if (event.kind == fw::RunEventKind::Ready && *ready_slot) {
            (*ready_slot)->set_value(app);
            // Emptying the slot keeps a later Ready event, or the end of the run, from setting the
            // promise twice, which would throw.
            ready_slot->reset();
        }
    };
    m_loop =
        std::thread([this, backend = std::move(backend), options = std::move(options), ready_slot]() mutable {
            // Blocks for the whole life of the application; what follows runs after it has ended.
            const int code = app::run_application(std::move(backend), std::move(options));
            // A start that never became ready (failed set-up, second instance) ends here.
            if (*ready_slot) {
                (*ready_slot)->set_value(std::nullopt);
                // Without this answer to the waiting promise, start() would block for ever on a
                // start that never became ready.
                ready_slot->reset();
            }
            // Set last, so whoever finds the exit future ready knows that run_application has
            // returned.
            m_exit.set_value(code);
        });
    // ready_slot is only touched on the loop thread from here on.
    std::optional<fw::App> app = ready_future.get();
    if (!app) {
        std::string message = "the application did not start";
        for (const headless::ExitRecord& exit : m_backend->exits()) {
            if (!exit.message.empty()) message = exit.message;
        }
        // Makes handle() refuse operations other than restart. The loop thread is still joinable
        // here, and stop() joins it.
        m_backend = nullptr;
        return Err(message);
    }
    m_app = *app;
    return {};
}

void Driver::stop() {
    // True before the first start and after an earlier stop(), so calling stop() repeatedly does
    // nothing more.
    if (!m_loop.joinable()) return;
    // A failed start left no m_app, and a loop that has already ended needs no exit request; in
    // both cases the join below is enough.
    if (m_app && m_exit_code.wait_for(std::chrono::seconds(0)) != std::future_status::ready) m_app->exit(0);
    m_loop.join();
    if (m_app) {
        // After the join, so the core is shut down when the loop no longer runs.
        m_app->core()->shutdown();
        m_app.reset();
    }
    m_backend = nullptr;
}

std::string Driver::handle(std::string_view line) {
    // A member of the wrong type (a text `code`, say) is the script's fault, never the driver's end.
    try {
        // The catch below is needed for operations that read members with value(), such as `x` of
        // tray_click or `code` of exit: it throws when the member is there with another type.
        return handle_request(line);
    } catch (const Json::exception& error) {
        return answer_fail(std::string("a member has the wrong type: ") + error.what());
    }
}

std::string Driver::handle_request(std::string_view line) {
    // `args` comes back apart from the parsed request, as a view into `line`, so `line` must stay
    // valid until invoke has copied it.
    std::optional<RequestLine> read = read_request_line(line);
    if (!read)
        return answer_fail(
            "the request is not a JSON object, or nests deeper than 127 levels outside `args`");
    const Json& request = read->request;
    auto op = text_member(request, "op");
    if (!op) return answer_fail(op.error());
    // A restart is also what follows a start that ended on its own (a restart command).
    if (*op == "restart") {
        Result<Json> restarted = restart(request);
        return restarted ? answer_ok(*restarted) : answer_fail(restarted.error());
    }
    // The second test catches an application that ended by itself, when m_backend is still set.
    if (!m_backend || m_exit_code.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        return answer_fail("the application is not running");
    }
    // Returns a finished line instead of a Json value, because the command's result is pasted in
    // as text.
    if (*op == "invoke") return invoke(request, read->args);

    // Stands as the answer unless one of the comparisons below replaces it; the names differ, so
    // at most one operation runs.
    Result<Json> result = Err("unknown op " + *op);
    if (*op == "open") result = open_window(request);
    if (*op == "phase") result = set_phase(request);
    if (*op == "events") result = events(request);
    if (*op == "read") result = read_file(request);
    if (*op == "shortcut") result = press_shortcut(request);
    if (*op == "tray_click") result = click_tray(request);
    if (*op == "windows") result = windows();
    if (*op == "exit") result = exit_app(request);
    if (*op == "close") result = close_window(request);
    if (*op == "cold_start") result = enter_cold_start();
    return result ? answer_ok(*result) : answer_fail(result.error());
}

// The steps are not undone on failure: an error half-way leaves the windows and state as the
// finished steps made them.
Result<void> Driver::cold_start() {
    // A cold start shows the migration control page in place of the ordinary windows. Built first, it
    // also keeps the application running: the end of the last window would end it.
    if (!m_app->get_webview_window(desktop::kMigrationControlWindowLabel)) {
        const Url control = TRY(Url::parse(std::string(desktop::kMigrationControlPageUrl)));
        TRY(fw::WindowBuilder(*m_app, desktop::kMigrationControlWindowLabel,
                              fw::WebviewUrl::external(control))
                .build());
    }
    for (const char* label :
         {desktop::kMainWindowLabel, desktop::kQuickAddWindowLabel, desktop::kTrayWindowLabel}) {
        // A window that does not exist counts as destroyed, so this works whichever of the three
        // are open.
        TRY(destroy_window(label));
    }
    auto* state = m_app->state<desktop::DesktopStartupState>();
    if (!state) return Err("the start-up state is not registered");
    // The status before the phase, the order the start-up state's readers keep.
    if (!state->startup_status.with_lock(
            [](desktop::StartupStatus& status) { status.fallback_allowed = true; }))
        return Err("the start-up status lock is poisoned");
    if (!state->phase.with_lock(
            [](desktop::StartupPhase& phase) { phase = desktop::StartupPhase::ColdStart; }))
        return Err("the phase lock is poisoned");
    return {};
}

Result<void> Driver::destroy_window(const std::string& label) {
    auto window = m_app->get_webview_window(label);
    if (!window) return {};
    TRY(window->destroy());
    // The destruction is posted to the loop; a task queued behind it returns once it has run. When it
    // was the last window, its destruction ends the application and with it the loop: the window is
    // gone all the same.
    if (!m_backend->run_on_loop([] {})) {
        if (!window->is_alive()) return {};
        return Err("the application is not running");
    }
    if (window->is_alive()) return Err("window " + label + " was not destroyed");
    return {};
}

Result<Json> Driver::enter_cold_start() {
    TRY(cold_start());
    return Json(nullptr);
}

Result<Json> Driver::close_window(const Json& request) {
    const std::string label = TRY(text_member(request, "window"));
    // Needed because destroy_window accepts a missing window silently, whereas a script that
    // closes one should be told.
    if (!m_app->get_webview_window(label)) return Err("window " + label + " does not exist");
    TRY(destroy_window(label));
    return Json(nullptr);
}

Result<Json> Driver::restart(const Json& request) {
    bool cold = false;
    if (auto found = request.find("cold_start"); found != request.end()) {
        if (!found->is_boolean()) return Err("`cold_start` must be a boolean");
        cold = found->get<bool>();
    }
    // Read before stop(), which clears m_backend; the next start brings a new backend. After a
    // failed start there is no backend and the answer is false.
    const bool restart_requested = m_backend != nullptr && !m_backend->restarts().empty();
    stop();
    // A promise can be fulfilled once and its future stays ready, so with the old pair handle()
    // would go on answering that the application is not running.
    m_exit = std::promise<int>();
    m_exit_code = m_exit.get_future().share();
    TRY(start());
    // If this fails the request answers "fail", but the new application keeps running in its
    // ordinary start.
    if (cold) TRY(cold_start());
    return Json{{"restartRequested", restart_requested}};
}

Result<void> Driver::ensure_window(const std::string& label, const std::optional<Url>& url) {
    if (m_app->get_webview_window(label)) {
        // An existing window is moved to the given url; without a url it keeps its page.
        if (url && !m_backend->set_page_url(label, *url)) return Err("the application is not running");
        return {};
    }
    if (!url) return Err("window " + label + " does not exist and no url was given");
    TRY(fw::WindowBuilder(*m_app, label, fw::WebviewUrl::external(*url)).build());
    return {};
}

Result<Json> Driver::open_window(const Json& request) {
    const std::string label = TRY(text_member(request, "window"));
    const std::optional<Url> url = TRY(optional_url(request));
    // Must be asked before ensure_window, after which the window exists either way.
    const bool existed = m_app->get_webview_window(label).has_value();
    TRY(ensure_window(label, url));
    auto page = m_app->get_webview_window(label);
    Json answer{{"window", label}, {"created", !existed}, {"url", nullptr}};
    if (page) {
        if (auto current = page->url()) answer["url"] = current->href();
    }
    return answer;
}

Result<Json> Driver::set_phase(const Json& request) {
    const std::string name = TRY(text_member(request, "phase"));
    const desktop::StartupPhase phase = TRY(phase_named(name));
    auto* state = m_app->state<desktop::DesktopStartupState>();
    if (!state) return Err("the start-up state is not registered");
    // Changes the phase alone; unlike cold_start() it leaves the start-up status and the windows
    // untouched.
    if (!state->phase.with_lock([&](desktop::StartupPhase& stored) { stored = phase; })) {
        return Err("the phase lock is poisoned");
    }
    return Json(nullptr);
}

std::string Driver::invoke(const Json& request, std::optional<std::string_view> args) {
    auto label = text_member(request, "window");
    if (!label) return answer_fail(label.error());
    auto command = text_member(request, "command");
    if (!command) return answer_fail(command.error());
    auto url = optional_url(request);
    if (!url) return answer_fail(url.error());
    if (auto opened = ensure_window(*label, *url); !opened) return answer_fail(opened.error());

    // The arguments travel as the text the request holds, so large integers reach the command intact.
    const std::string text(args.value_or("{}"));
    auto future = m_backend->invoke(*label, *url, *command, text);
    auto answer = await_answer(future, timeout_of(request));
    if (!answer) return answer_fail("no answer within the time limit");
    switch (answer->kind) {
        case headless::Answer::Kind::Resolved:
            // The result is already JSON text. Pasting it unparsed keeps its digits exactly as the
            // command wrote them.
            return "{\"ok\":" + answer->result + "}";
        case headless::Answer::Kind::Rejected: {
            // A command's own rejection goes under "error", so a script can tell it from "fail",
            // the driver's failure to carry out the request.
            Json rejected = Json::object();
            rejected["error"] = answer->error;
            return rejected.dump();
        }
        case headless::Answer::Kind::Unanswered:
            return answer_fail("the call was not answered");
        case headless::Answer::Kind::NoWindow:
            return answer_fail("window " + *label + " does not exist");
    }
    return answer_fail("unexpected answer");
}

std::optional<headless::Answer> Driver::await_answer(std::future<headless::Answer>& future,
                                                     std::chrono::milliseconds timeout) {
    // A call that ends the application (a restart command) is never answered; its answer is dropped
    // only when the ended start is shut down, so the end of the loop settles the wait too.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    constexpr std::chrono::milliseconds kSlice{50};
    while (true) {
        const auto left = deadline - std::chrono::steady_clock::now();
        // Waits in slices so the end of the loop is noticed within about 50 ms. A limit of 120 ms
        // gives waits of roughly 50, 50 and 20 ms. With a limit of 0 the wait returns at once, yet
        // an answer already there is still taken.
        if (future.wait_for(std::min<std::chrono::steady_clock::duration>(left, kSlice)) ==
            std::future_status::ready)
            return future.get();
        if (m_exit_code.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            // Whatever was still to come was posted before the end: take it if it is there.
            if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return future.get();
            return headless::Answer{headless::Answer::Kind::Unanswered, {}, {}};
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    }
}

Result<Json> Driver::events(const Json& request) {
    const std::string label = TRY(text_member(request, "window"));
    // An explicit array, so a window without records answers [] and not null.
    Json list = Json::array();
    for (const headless::EmitRecord& emit : m_backend->emits_to(label)) {
        list.push_back(Json{{"event", emit.event}, {"payload", emit.payload}});
    }
    return list;
}

Result<Json> Driver::read_file(const Json& request) {
    const std::string folder = TRY(text_member(request, "folder"));
    const std::string path = TRY(text_member(request, "path"));
    const fw::PathResolver resolver = m_app->path();
    // Replaced when the folder name is known, either by the path or by the resolver's own error.
    Result<std::filesystem::path> base = Err("unknown folder " + folder);
    if (folder == "config") base = resolver.app_config_dir();
    if (folder == "data") base = resolver.app_data_dir();
    if (folder == "local_data") base = resolver.app_local_data_dir();
    if (folder == "downloads") base = resolver.download_dir();
    if (!base) return Err(base.error());
    const std::filesystem::path full = TRY(inside(*base, path));
    std::ifstream file(full, std::ios::binary);
    if (!file) return Err("cannot open " + full.string());
    std::ostringstream text;
    text << file.rdbuf();
    // dump() throws on text that is not valid UTF-8, so such a file ends in a "fail" answer
    // through the catch in handle().
    return Json(text.str());
}

Result<Json> Driver::press_shortcut(const Json& request) {
    const std::string text = TRY(text_member(request, "shortcut"));
    const fw::Shortcut shortcut = TRY(fw::Shortcut::parse(text));
    if (!m_app->is_shortcut_registered(shortcut)) return Err("the shortcut is not registered");
    m_backend->trigger_shortcut(shortcut, fw::ShortcutState::Pressed);
    // Both halves of the key stroke are sent, pressed first, as a real one would arrive.
    m_backend->trigger_shortcut(shortcut, fw::ShortcutState::Released);
    return Json(nullptr);
}

Result<Json> Driver::click_tray(const Json& request) {
    fw::TrayIconEvent event;
    event.kind = fw::TrayIconEventKind::Click;
    event.id = shell::kTrayIconId;
    event.button = fw::MouseButton::Left;
    event.button_state = fw::MouseButtonState::Up;
    // Each coordinate defaults to 0 when the request leaves it out.
    event.position = {request.value("x", 0.0), request.value("y", 0.0)};
    if (!m_backend->tray(shell::kTrayIconId)) return Err("there is no tray icon");
    m_backend->trigger_tray_event(shell::kTrayIconId, event);
    return Json(nullptr);
}

Result<Json> Driver::windows() {
    Json list = Json::array();
    for (const std::string& label : m_backend->window_labels()) {
        auto state = m_backend->window(label);
        // The loop runs on its own thread, so a window may go between the listing and this
        // look-up; it is then left out.
        if (!state) continue;
        Json entry{{"label", label}, {"visible", state->visible}, {"url", nullptr}};
        if (auto page = m_app->get_webview_window(label)) {
            if (auto url = page->url()) entry["url"] = url->href();
        }
        list.push_back(entry);
    }
    return list;
}

Result<Json> Driver::exit_app(const Json& request) {
    m_app->exit(request.value("code", 0));
    // The exit is carried out on the loop thread, so the answer waits for it. On a timeout the
    // request still stands and the application may end later.
    if (m_exit_code.wait_for(timeout_of(request)) != std::future_status::ready) {
        return Err("the application did not end");
    }
    // The code is what run_application returned. From now on handle() accepts nothing but restart.
    return Json{{"code", m_exit_code.get()}};
}

}  // namespace korvane::tools
