/*
 * Runs a local HTTPS server that stands in for a planner's service: it serves the dev pages, signs
 * users in, offers a published update and keeps what the pages post back. `start()` prepares the
 * certificate, registers the routes, binds the port and only then starts the listening thread.
 * Request handlers and the public methods meet in one `Impl`, whose mutex guards the logs,
 * counters and update, while sessions, attachments and things are separate objects. A posted
 * report lands in a log and wakes callers blocked in the wait methods. `pause()` and `resume()`
 * stop and restart listening over the same state.
 */
#include "dev_service.h"

#define CPPHTTPLIB_OPENSSL_SUPPORT
#include <httplib.h>

#include <strings.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <set>

#include <utility>

#include "dev_attachments.h"
#include "dev_auth.h"
#include "dev_certificate.h"
#include "dev_http.h"
#include "dev_migration.h"
#include "dev_things.h"

namespace korvane::devservice {

namespace {
// Bounds the `answered` log alone; the reports and recorded requests are kept for the life of the
// service.
constexpr std::size_t kAnsweredKept = 2000;
}  // namespace

// State shared by the server's request threads and the owner's calls. Handlers hold a raw pointer
// to it, so it must stay at one address and outlive the listening thread.
struct DevService::Impl {
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    // Set by the listening thread as it ends.
    std::atomic<bool> listen_ended{false};
    // Address and port are kept from the start options because `resume()` has to bind the same
    // pair again.
    std::string address;
    int port = 0;
    // Mutable, as is the condition variable, so that const readers such as `list_reports` and
    // `wait_for` can lock and wait.
    mutable std::mutex mutex;
    // Shared by both report logs: a waiter may be woken by a report for the other log, and then
    // looks through its own again and goes on waiting.
    mutable std::condition_variable changed;
    std::vector<Json> reports;
    std::vector<Json> update_reports;
    bool print_reports = false;
    bool refuse_first_report = false;
    // The pages whose first report was refused (refuse_first_report).
    std::set<std::string> refused_pages;
    // Filled by `record()`, which the session and sign-out routes call directly and the things
    // routes receive as a callback.
    std::vector<DevRequest> api_requests;
    // Every request answered, as "<method> <path> <status> (<n> bytes)", the latest kAnsweredKept.
    std::deque<std::string> answered;
    // What the updater's endpoint serves once an update is published: the manifest, the package.
    std::optional<std::pair<std::string, std::string>> update;
    // How often the manifest and the package were asked for.
    std::size_t manifest_fetches = 0;
    std::size_t package_fetches = 0;
    // Sign-ins answered at "/desktop-login/sign-in".
    std::size_t sign_ins = 0;
    // Must be declared before `attachments` and `things`: both are constructed from it, and
    // members are initialised in declaration order.
    DevSessions sessions;
    DevAttachments attachments{sessions};
    DevThings things{sessions};
    DevConnect connect;

    // Copies the parts of a request that callers may inspect later, since the request itself ends
    // with its handler. The copy is built before the lock is taken, so other threads wait only for
    // the push.
    void record(const httplib::Request& request) {
        DevRequest recorded;
        recorded.method = request.method;
        recorded.path = request.path;
        // `path` comes without the query, so the query is cut from the raw target:
        // "/api/x?a=1&b=2" gives "a=1&b=2", still percent-encoded.
        const std::size_t query = request.target.find('?');
        if (query != std::string::npos) recorded.query = request.target.substr(query + 1);
        for (const auto& [name, value] : request.headers)
            recorded.headers.emplace_back(name, value);
        recorded.body = request.body;
        std::lock_guard lock(mutex);
        api_requests.push_back(std::move(recorded));
    }

    // Keeps a posted report (a JSON object) in `log`: 204, or 400 for anything else.
    void keep_report(std::vector<Json> Impl::*log, const httplib::Request& request,
                     httplib::Response& response) {
        // With exceptions switched off, malformed JSON comes back as a discarded value, which the
        // next check turns into a 400.
        Json report = Json::parse(request.body, nullptr, false);
        if (report.is_discarded() || !report.is_object()) {
            response.status = 400;
            return;
        }
        // Taken before the report is moved into the log, because the name is still needed for
        // printing. A report without a page counts under the empty name.
        const std::string page = report.value("page", "");
        {
            std::lock_guard lock(mutex);
            // The insert comes last so that a page is marked only when refusal is on and this is
            // the main log. With refusal on, the first "today" report inserts the name and gets
            // 400; the second finds it there and is stored.
            if (refuse_first_report && log == &Impl::reports && refused_pages.insert(page).second) {
                response.status = 400;
                return;
            }
            (this->*log).push_back(std::move(report));
        }
        // Notified after the lock is released, so a woken waiter can take the mutex at once.
        changed.notify_all();
        if (print_reports && log == &Impl::reports) {
            // One write, flushed, so that the line arrives whole and at once.
            std::printf("report %s\n", page.c_str());
            std::fflush(stdout);
        }
        response.status = 204;
    }

    // Needs a server that is already bound and no joinable thread, since assigning over a running
    // `std::thread` terminates the process. The flag is cleared before the thread exists, so a
    // restart does not see the value left by the previous run.
    void listen() {
        listen_ended = false;
        thread = std::thread([this] {
            server->listen_after_bind();
            listen_ended = true;
        });
    }

    // Stops listening and waits for the listening thread. The library's stop() does nothing until that
    // thread has begun to listen, so a service stopped right after its start (or resume) asks again
    // until the thread has ended, instead of waiting for ever in its accept().
    void halt() {
        // Nothing to do if the thread was never started or has been joined by an earlier `halt()`
        // or by `wait()`. This lets the destructor run after `pause()`.
        if (!thread.joinable()) return;
        while (!listen_ended) {
            server->stop();
            if (!listen_ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        thread.join();
    }

    // Adds a line such as "POST /report 204 (57 bytes)", where the size is that of the request's
    // body, not of the answer.
    void note_answered(const httplib::Request& request, const httplib::Response& response) {
        std::string line = request.method + " " + request.path + " " + std::to_string(response.status) +
                           " (" + std::to_string(request.body.size()) + " bytes)";
        std::lock_guard lock(mutex);
        answered.push_back(std::move(line));
        if (answered.size() > kAnsweredKept) answered.pop_front();
    }

    // The member pointer picks which log to list. Reports are copied under the lock but serialised
    // after it, so a long listing does not hold up pages that are posting.
    void list_reports(const std::vector<Json> Impl::*log, httplib::Response& response) const {
        Json all = Json::array();
        {
            std::lock_guard lock(mutex);
            for (const Json& report : this->*log)
                all.push_back(report);
        }
        response.set_content(all.dump(2), "application/json");
    }

    // The condition is tested before the first wait, so a report that arrived earlier is returned
    // at once. With several reports of one page the oldest is returned; after the timeout the
    // result is empty.
    std::optional<Json> wait_for(const std::vector<Json> Impl::*log, const std::string& page,
                                 std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex);
        std::optional<Json> found;
        changed.wait_for(lock, timeout, [&] {
            for (const Json& report : this->*log) {
                if (report.value("page", "") == page) {
                    found = report;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // One of the published update's files, or 404 while nothing is published.
    void serve_update(bool package, httplib::Response& response) {
        // Held until the content is copied into the response, because `publish_update` may replace
        // the pair from another thread.
        std::lock_guard lock(mutex);
        // Counted before the check for a published update, so requests answered 404 are included.
        ++(package ? package_fetches : manifest_fetches);
        response.set_header("Cache-Control", "no-store");
        if (!update) {
            response.status = 404;
            return;
        }
        if (package)
            response.set_content(update->second, "application/zip");
        else
            response.set_content(update->first, "application/json");
    }
};

namespace {

// Gives nothing when the request has no Cookie header; callers treat that like a missing session.
std::optional<std::string> session_token(const httplib::Request& request) {
    if (!request.has_header("Cookie")) return std::nullopt;
    return session_token_from_cookie_header(request.get_header_value("Cookie"));
}

// The sign-in form of "/desktop-login" posts {"name": ..., "password": ...}; any password will do.
void sign_in(DevService::Impl& state, const httplib::Request& request, httplib::Response& response) {
    Json body = Json::parse(request.body, nullptr, false);
    // The order matters: `name` may be looked up only once the body is known to be an object that
    // has it.
    if (body.is_discarded() || !body.is_object() || !body.contains("name") || !body["name"].is_string()) {
        answer_json(response, 400, Json{{"error", "expected {\"name\": \"...\", \"password\": \"...\"}"}});
        return;
    }
    // A name that the session store turns down is answered 400 with the store's own message, which
    // the sign-in page shows.
    auto signed_in = state.sessions.sign_in(body["name"].get<std::string>());
    if (!signed_in) {
        answer_json(response, 400, Json{{"error", signed_in.error()}});
        return;
    }
    // A fresh session is accepted again, whatever "/dev/things/expire" said of the earlier ones.
    if (std::optional<std::string> user = session_user_id(signed_in->payload))
        state.things.set_expired(*user, false);
    {
        std::lock_guard lock(state.mutex);
        ++state.sign_ins;
    }
    // What the page may see: the session without its token (the token lives in the HttpOnly cookie).
    Json visible = signed_in->payload;
    // Removed from a copy; the cookie below takes its token from the separate `token` field.
    visible["session"].erase("token");
    response.set_header("Set-Cookie", session_set_cookie(signed_in->token));
    answer_json(response, 200, visible);
}

}  // namespace

// Header names compare without regard to case. The length test comes first because `strncasecmp`
// over the wanted length alone would let "Cookie2" match "Cookie". The first of several equal
// names is returned.
std::optional<std::string> DevRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (key.size() == name.size() && strncasecmp(key.c_str(), name.c_str(), name.size()) == 0)
            return value;
    }
    return std::nullopt;
}

// Only the owning pointer moves, so the `Impl` address captured by the handlers remains valid.
DevService::DevService(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

// The listening thread has to end before `Impl` is destroyed, since the thread and the handlers
// use its members.
DevService::~DevService() {
    m_impl->halt();
}

// Builds the service step by step and returns an error from the first step that fails. The thread
// is started last, so a failed start leaves none running, and the routes are complete before the
// first request is handled.
Result<std::unique_ptr<DevService>> DevService::start(const DevServiceOptions& options) {
    const CertificateFiles files = TRY(ensure_certificate(options.cert_dir, options.host));
    auto impl = std::make_unique<Impl>();
    impl->print_reports = options.print_reports;
    impl->refuse_first_report = options.refuse_first_report;
    // Without a file name this step is skipped and the sessions are not tied to a file.
    if (!options.sessions_file.empty()) TRY(impl->sessions.keep_in(options.sessions_file));
    impl->server =
        std::make_unique<httplib::SSLServer>(files.certificate_path.c_str(), files.key_path.c_str());
    // The library's constructor does not throw on an unusable certificate or key, so it has to be
    // asked here.
    if (!impl->server->is_valid()) return Err("cannot load the dev service's certificate");
    // Stays valid after `impl` is moved into the service below, because the object itself does not
    // move.
    Impl* state = impl.get();

    // Registered apart from the other pages because it passes on the configured fixture, which
    // `dev_page` does not take. The fixture is copied into the handler, as `options` need not
    // outlive `start()`.
    impl->server->Get("/desktop-migration", [fixture = options.migration_fixture](
                                                const httplib::Request&, httplib::Response& response) {
        response.set_header("Cache-Control", "no-store");
        response.set_content(migration_source_page(fixture), "text/html; charset=utf-8");
    });
    for (const char* path : {"/today", "/desktop/quick-add", "/desktop/tray", "/desktop-login"}) {
        impl->server->Get(path, [auto_sign_in = options.auto_sign_in](const httplib::Request& request,
                                                                      httplib::Response& response) {
            response.set_header("Cache-Control", "no-store");
            response.set_content(dev_page(request.path, auto_sign_in), "text/html; charset=utf-8");
        });
    }
    // The script is looked up again for each request, and "no-store" keeps the browser from
    // reusing an earlier copy. A failed lookup becomes a 404.
    for (const char* path : {"/migration-database.js", "/migration-dev-source.js"}) {
        impl->server->Get(path, [frontend_dir = options.frontend_dir](const httplib::Request& request,
                                                                      httplib::Response& response) {
            response.set_header("Cache-Control", "no-store");
            std::optional<std::string> script = migration_page_script(frontend_dir, request.path);
            if (!script) {
                response.status = 404;
                return;
            }
            response.set_content(*script, "text/javascript; charset=utf-8");
        });
    }
    impl->server->Post("/desktop-login/sign-in",
                       [state](const httplib::Request& request, httplib::Response& response) {
                           sign_in(*state, request, response);
                       });
    impl->server->Get("/api/auth/get-session",
                      [state](const httplib::Request& request, httplib::Response& response) {
                          // Recorded before the session is checked, so refused requests appear in
                          // `api_requests()` too.
                          state->record(request);
                          auto token = session_token(request);
                          // A missing cookie and a token without a session both end as an empty
                          // `session`, and so share one 401 answer.
                          auto session = token ? state->sessions.session(*token) : std::nullopt;
                          if (!session) {
                              answer_json(response, 401, Json{{"error", "no session"}});
                              return;
                          }
                          // An expired account's session is refused here as by its procedures, so
                          // that a check of the session never contradicts them.
                          std::optional<std::string> user = session_user_id(*session);
                          if (user && state->things.expired(*user)) {
                              answer_json(response, 401, Json{{"error", "session expired"}});
                              return;
                          }
                          answer_json(response, 200, *session);
                      });
    // Answers success and sets the cookie even when the request carries no token, so signing out
    // twice gives the same answer.
    impl->server->Post("/api/auth/sign-out",
                       [state](const httplib::Request& request, httplib::Response& response) {
                           state->record(request);
                           if (auto token = session_token(request)) state->sessions.sign_out(*token);
                           response.set_header("Set-Cookie", session_set_cookie(""));
                           answer_json(response, 200, Json{{"success", true}});
                       });
    impl->attachments.register_routes(*impl->server);
    impl->things.set_more_procedures(
        [state](const std::string& user_id, const std::string& procedure, const Json& input) {
            return state->connect.call(user_id, procedure, input);
        });
    impl->things.register_routes(*impl->server,
                                 [state](const httplib::Request& request) { state->record(request); });
    impl->server->Post("/report", [state](const httplib::Request& request, httplib::Response& response) {
        // A page of another origin (the app's own check page) reads whether its report arrived; the
        // answer holds nothing but its status, and no credentials are asked for.
        response.set_header("Access-Control-Allow-Origin", "*");
        state->keep_report(&Impl::reports, request, response);
    });
    impl->server->Get("/reports", [state](const httplib::Request&, httplib::Response& response) {
        state->list_reports(&Impl::reports, response);
    });
    // Goes to its own log, which is neither printed nor subject to the refusal of first reports.
    impl->server->Post("/update-report",
                       [state](const httplib::Request& request, httplib::Response& response) {
                           state->keep_report(&Impl::update_reports, request, response);
                       });
    impl->server->Get("/update-reports", [state](const httplib::Request&, httplib::Response& response) {
        state->list_reports(&Impl::update_reports, response);
    });
    impl->server->Get("/desktop/latest.json", [state](const httplib::Request&, httplib::Response& response) {
        state->serve_update(false, response);
    });
    impl->server->Get("/desktop/update-package.zip",
                      [state](const httplib::Request&, httplib::Response& response) {
                          state->serve_update(true, response);
                      });

    // The library calls this once a response is complete, so the status noted is the final one.
    impl->server->set_logger([state](const httplib::Request& request, const httplib::Response& response) {
        state->note_answered(request, response);
    });
    // A page's body may come many seconds after its headers on a crowded machine; past this bound the
    // request is answered 400 (and a stalled answer given up).
    impl->server->set_read_timeout(options.read_timeout);
    impl->server->set_write_timeout(options.read_timeout);
    // The port is this process's alone: the library's default also sets SO_REUSEPORT, under which a
    // second service listens beside the first and the kernel splits the connections between them.
    // SO_REUSEADDR still lets a service listen again at once over connections left in TIME_WAIT.
    impl->server->set_socket_options([](int socket) {
        const int yes = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });

    impl->address = options.address;
    impl->port = options.port;
    // `bind_to_port` returns only true or false, so the cause is read from `errno`. Clearing it
    // first keeps an older error from being reported as the reason.
    errno = 0;
    if (!impl->server->bind_to_port(options.address.c_str(), options.port)) {
        // Copied at once, because building the message may itself change `errno`. If it is still
        // zero, `why` stays empty and the message ends after the port.
        const int error = errno;
        std::string why = error == EADDRINUSE ? "the port is taken (another dev service or another program "
                                                "listens there)"
                          : error != 0        ? std::strerror(error)
                                              : "";
        return Err("cannot listen on " + options.address + ":" + std::to_string(options.port) +
                   (why.empty() ? "" : ": " + why));
    }
    // The port is already bound here, so a taken port is returned by `start()` as an error instead
    // of surfacing on the thread.
    impl->listen();
    std::unique_ptr<DevService> service(new DevService(std::move(impl)));
    service->m_certificate_path = files.certificate_path;
    return service;
}

// Returns a copy made under the lock, so the caller can go through it while pages keep posting.
std::vector<Json> DevService::reports() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->reports;
}

std::optional<Json> DevService::wait_for_report(const std::string& page,
                                                std::chrono::milliseconds timeout) const {
    return m_impl->wait_for(&Impl::reports, page, timeout);
}

std::vector<Json> DevService::update_reports() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->update_reports;
}

std::optional<Json> DevService::wait_for_update_report(const std::string& page,
                                                       std::chrono::milliseconds timeout) const {
    return m_impl->wait_for(&Impl::update_reports, page, timeout);
}

// Replaces any earlier update. Both files change under one lock, so a request gets an old or a new
// file, not one half replaced.
void DevService::publish_update(std::string manifest_json, std::string package_bytes) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->update.emplace(std::move(manifest_json), std::move(package_bytes));
}

std::size_t DevService::sign_ins() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->sign_ins;
}

// Both counts are read under one lock and so belong to the same moment.
DevService::UpdateFetches DevService::update_fetches() const {
    std::lock_guard lock(m_impl->mutex);
    return {m_impl->manifest_fetches, m_impl->package_fetches};
}

std::vector<DevAttachments::Stored> DevService::attachments() const {
    return m_impl->attachments.stored();
}

bool DevService::seed_things(const std::string& user_id, int count) {
    return m_impl->things.seed(user_id, count);
}

// Oldest first; once the limit is passed, the earliest answers are gone from the list.
std::vector<std::string> DevService::answered() const {
    std::lock_guard lock(m_impl->mutex);
    return {m_impl->answered.begin(), m_impl->answered.end()};
}

std::vector<DevRequest> DevService::api_requests() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->api_requests;
}

std::vector<DevConnect::Device> DevService::ai_devices() const {
    return m_impl->connect.devices();
}

// Blocks until the listening thread ends, for example after `stop()` from another thread, and
// joins it, which leaves `halt()` nothing to do.
void DevService::wait() {
    if (m_impl->thread.joinable()) m_impl->thread.join();
}

// Asks the server to stop but does not wait for the thread; the join is left to `wait()`,
// `pause()` or the destructor.
void DevService::stop() {
    m_impl->server->stop();
}

// Returns once the listening thread has been joined. Routes, sessions and logs stay in `Impl`, so
// `resume()` carries on with them.
void DevService::pause() {
    m_impl->halt();
}

Result<void> DevService::resume() {
    // The test is whether the thread was joined, not whether it still runs: after `stop()` alone
    // this still returns the error, while after `pause()` or `wait()` it goes on.
    if (m_impl->thread.joinable()) return Err("the dev service is listening");
    if (!m_impl->server->bind_to_port(m_impl->address.c_str(), m_impl->port))
        return Err("cannot listen again on " + m_impl->address + ":" + std::to_string(m_impl->port));
    m_impl->listen();
    return {};
}

}  // namespace korvane::devservice
