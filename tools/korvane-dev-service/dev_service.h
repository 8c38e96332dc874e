// The dev service: a small HTTPS service on loopback that stands in for the planner service. It
// serves the remote pages "/today", "/desktop/quick-add" and "/desktop/tray" (pages that call the
// shell's commands through the page API and show the answers), the login window's sign-in page
// "/desktop-login" with a stand-in for the service's sign-in and session endpoints (dev_auth.h), the
// migration source page "/desktop-migration" that exports a fixture account with the front end's
// migration library (dev_migration.h; its scripts "/migration-database.js" and
// "/migration-dev-source.js" from the built front end), and
// keeps what the pages report (POST /report), so a test or a person can read it back (GET /reports).
//
// It is also the self-updater's endpoint: GET "/desktop/latest.json" answers the manifest and GET
// "/desktop/update-package.zip" the package that publish_update() gave it (application/json and
// application/zip), both 404 until then. A demo build's KORVANE_UPDATER_ENDPOINT names the first.
// "/today" acts as the front end's update manager after its own report: it checks, and when an update
// is offered downloads and installs it and restarts the program. Those steps are reported apart from
// the pages' reports (POST /update-report, GET /update-reports), so a page's report count does not
// depend on whether an update check ran:
//   {"page": "update-check", "ok": true, "value": null | {"rid", "version", "currentVersion", ...}}
//   {"page": "update-installed", "ok": true, "events": [{"event": "Started", ...}, ...]}
// with {"ok": false, "error": "..."} in place of the value when the command failed, and
// {"page": "update-restart", "ok": false, "error": "..."} only when the restart was refused.
//
// Threads: start() serves on a thread of its own; every other member function from any thread.
// Lifetime: the server stops when the object is destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "dev_attachments.h"
#include "dev_connect.h"

namespace korvane::devservice {

struct DevServiceOptions {
    std::string address = "127.0.0.1";
    int port = 443;                  // the service origin has no port
    std::string host = "localhost";  // the name the certificate is made for
    std::string cert_dir;
    // Set: "/desktop-login" signs in as this user as soon as it has loaded, without a form to fill.
    std::optional<std::string> auto_sign_in;
    // The built front end whose migration library the source page "/desktop-migration" loads (its dev
    // folder is this path + "-dev"); empty: the one this build tree embeds.
    std::string frontend_dir;
    // The source page's fixture as JSON ({"owner", "bulk": {"count", "size"}, "bare"}); empty: the
    // fixture account of dev_migration.h.
    std::string migration_fixture;
    // Set: every page report kept (POST /report) also prints "report <page>" on standard output as it
    // arrives, so that a benchmark waits on that line instead of polling GET /reports.
    bool print_reports = false;
    // Set: the signed-in users' sessions are kept in this file and read back at the next start
    // (dev_auth.h); empty: they last as long as the service.
    std::string sessions_file;
    // How long a request may pause (its body after its headers, too) before it is answered 400, and
    // an answer before the service gives it up.
    std::chrono::milliseconds read_timeout = std::chrono::seconds(60);
    // Set (tests): the first report of each page (POST /report) is answered 400 and not kept, as by a
    // service that gave up waiting for its body, so the page must send it again.
    bool refuse_first_report = false;
};

// One request to an "/api/..." endpoint as it arrived.
struct DevRequest {
    std::string method;
    std::string path;
    std::string query;  // after "?", without it
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(const std::string& name) const;  // name case-insensitive
};

class DevService {
public:
    static Result<std::unique_ptr<DevService>> start(const DevServiceOptions& options);
    ~DevService();
    DevService(const DevService&) = delete;
    DevService& operator=(const DevService&) = delete;

    const std::string& certificate_path() const { return m_certificate_path; }

    // Every report received so far, oldest first: {"page": "...", ...} objects as the pages sent them.
    std::vector<Json> reports() const;
    // The first report whose "page" is `page`, waiting for it up to `timeout`.
    std::optional<Json> wait_for_report(const std::string& page, std::chrono::milliseconds timeout) const;
    // The update manager's reports, oldest first, and the first of `page` (waiting up to `timeout`).
    std::vector<Json> update_reports() const;
    std::optional<Json> wait_for_update_report(const std::string& page,
                                               std::chrono::milliseconds timeout) const;
    // From now on the updater's endpoint offers `manifest_json` and serves `package_bytes` as the
    // package; a later call replaces both. The program installs the package only when the manifest's
    // signature names its version in the trusted comment ("version:<semver>", updater/update_manifest.h),
    // as the publishing side signs it (tests/updater/minisign_tool.h, sign_release).
    void publish_update(std::string manifest_json, std::string package_bytes);
    // How many sign-ins "/desktop-login/sign-in" has answered so far. A login window's page signs in
    // before its report, which a hand-over that closes the window at once may cut off.
    std::size_t sign_ins() const;
    // How often "/desktop/latest.json" and "/desktop/update-package.zip" were asked for so far.
    struct UpdateFetches {
        std::size_t manifest = 0;
        std::size_t package = 0;
    };
    UpdateFetches update_fetches() const;
    // The attachment objects stored through the storage host so far, with how often each was read.
    std::vector<DevAttachments::Stored> attachments() const;
    // Every request to an "/api/..." endpoint so far, oldest first.
    std::vector<DevRequest> api_requests() const;
    // Every request answered, refused ones too, oldest first (the latest 2,000): "<method> <path>
    // <status> (<body size> bytes)", e.g. "POST /report 400 (0 bytes)" for a body that came too late.
    std::vector<std::string> answered() const;
    // The devices issued for the AI tools' hooks, oldest first, with their keys.
    std::vector<DevConnect::Device> ai_devices() const;
    // Adds `count` things to the account of `user_id` as "/dev/things/seed" does (docs/dev-service.md);
    // false for a count outside 1 to 100,000.
    bool seed_things(const std::string& user_id, int count);

    // Blocks until the server stops (used by the executable).
    void wait();
    void stop();
    // An outage for tests: pause() closes the listener (new connections are refused, open ones end)
    // and returns once it has stopped; resume() listens again on the same address and port. Sessions,
    // things, attachments and the request log are kept across it, as a service that was unreachable
    // for a while keeps them.
    void pause();
    Result<void> resume();

    struct Impl;

private:
    explicit DevService(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
    std::string m_certificate_path;
};

// The HTML of the dev service's pages, by path; empty for an unknown path. "/desktop-login" signs in
// as `auto_sign_in` by itself when that is set.
std::string dev_page(const std::string& path, const std::optional<std::string>& auto_sign_in = std::nullopt);

}  // namespace korvane::devservice
