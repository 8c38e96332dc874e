// The dev service for the tests that run the desktop program against it, as the demo runs it: on the
// configured service host, with the certificate the demo configuration trusts.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "dev_service.h"
#include "gtk/gtk_test_support.h"
#include "korvane/build_config.h"

namespace korvane::gtk::testing {

// The dev service's options in the demo configuration; none in a product configuration.
inline std::optional<devservice::DevServiceOptions> demo_service_options() {
    const std::string cert = build_config::kDevTrustCert;
    if (cert.empty()) return std::nullopt;
    devservice::DevServiceOptions options;
    options.host = build_config::kServiceHost;
    options.cert_dir = std::filesystem::path(cert).parent_path().string();
    return options;
}

// The dev service in the demo configuration, signing in as `user` by itself; none in a product
// configuration (the caller skips). A service that does not start fails the test.
inline std::unique_ptr<devservice::DevService> start_demo_service(const std::string& user) {
    std::optional<devservice::DevServiceOptions> options = demo_service_options();
    if (!options) return nullptr;
    options->auto_sign_in = user;
    auto service = devservice::DevService::start(*options);
    if (!service) {
        ADD_FAILURE() << service.error();
        return nullptr;
    }
    return std::move(*service);
}

// Waits on the main loop (fake desktop services answer there) for the service's report of `page`.
inline std::optional<Json> report_of(const devservice::DevService& service, const std::string& page,
                                     std::chrono::milliseconds timeout) {
    std::optional<Json> found;
    spin_until(
        [&] {
            found = service.wait_for_report(page, std::chrono::milliseconds(0));
            return found.has_value();
        },
        timeout);
    return found;
}

// A test with GTK initialised and the dev service running; skipped in a product configuration.
class DevServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::optional<devservice::DevServiceOptions> options = demo_service_options();
        if (!options) GTEST_SKIP() << "needs the demo configuration (KORVANE_DEV_TRUST_CERT)";
        init_gtk_once();
        auto service = devservice::DevService::start(*options);
        ASSERT_TRUE(service) << service.error();
        m_service = std::move(*service);
    }

    std::unique_ptr<devservice::DevService> m_service;
};

}  // namespace korvane::gtk::testing
