#include "dev_service.h"

#define CPPHTTPLIB_OPENSSL_SUPPORT
#include <httplib.h>

#include "dev_certificate.h"

namespace korvane::devservice {

struct DevService::Impl {
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Json> reports;
};

DevService::DevService(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

DevService::~DevService() {
    stop();
    if (m_impl->thread.joinable()) m_impl->thread.join();
}

Result<std::unique_ptr<DevService>> DevService::start(const DevServiceOptions& options) {
    const CertificateFiles files = TRY(ensure_certificate(options.cert_dir, options.host));
    auto impl = std::make_unique<Impl>();
    impl->server =
        std::make_unique<httplib::SSLServer>(files.certificate_path.c_str(), files.key_path.c_str());
    if (!impl->server->is_valid()) return Err("cannot load the dev service's certificate");
    Impl* state = impl.get();

    for (const char* path : {"/today", "/desktop/quick-add", "/desktop/tray"}) {
        impl->server->Get(path, [](const httplib::Request& request, httplib::Response& response) {
            response.set_header("Cache-Control", "no-store");
            response.set_content(dev_page(request.path), "text/html; charset=utf-8");
        });
    }
    impl->server->Post("/report", [state](const httplib::Request& request, httplib::Response& response) {
        Json report = Json::parse(request.body, nullptr, false);
        if (report.is_discarded() || !report.is_object()) {
            response.status = 400;
            return;
        }
        {
            std::lock_guard lock(state->mutex);
            state->reports.push_back(std::move(report));
        }
        state->changed.notify_all();
        response.status = 204;
    });
    impl->server->Get("/reports", [state](const httplib::Request&, httplib::Response& response) {
        Json all = Json::array();
        {
            std::lock_guard lock(state->mutex);
            for (const Json& report : state->reports)
                all.push_back(report);
        }
        response.set_content(all.dump(2), "application/json");
    });

    if (!impl->server->bind_to_port(options.address.c_str(), options.port)) {
        return Err("cannot listen on " + options.address + ":" + std::to_string(options.port));
    }
    impl->thread = std::thread([state] { state->server->listen_after_bind(); });
    std::unique_ptr<DevService> service(new DevService(std::move(impl)));
    service->m_certificate_path = files.certificate_path;
    return service;
}

std::vector<Json> DevService::reports() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->reports;
}

std::optional<Json> DevService::wait_for_report(const std::string& page,
                                                std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_impl->mutex);
    std::optional<Json> found;
    m_impl->changed.wait_for(lock, timeout, [&] {
        for (const Json& report : m_impl->reports) {
            if (report.value("page", "") == page) {
                found = report;
                return true;
            }
        }
        return false;
    });
    return found;
}

void DevService::wait() {
    if (m_impl->thread.joinable()) m_impl->thread.join();
}

void DevService::stop() {
    m_impl->server->stop();
}

}  // namespace korvane::devservice
