// The dev service for the tests that run the desktop program against it, as the demo runs it: on the
// configured service host, with the certificate the demo configuration trusts.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "dev_service.h"
#include "gtk/build_paths.h"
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

// What the service received, for a test whose wait for a report ended without it: the pages of the
// reports it kept and the latest requests it answered, refused ones too ("POST /report 400 ...").
inline std::string received_by(const devservice::DevService& service) {
    constexpr std::size_t kShown = 200;
    std::ostringstream text;
    const std::vector<Json> reports = service.reports();
    text << "the dev service kept " << reports.size() << " reports:";
    for (const Json& report : reports)
        text << ' ' << report.value("page", "?") << (report.value("ok", true) ? "" : " (not ok)");
    const std::vector<std::string> answered = service.answered();
    text << "\nand answered " << answered.size() << " requests";
    const std::size_t from = answered.size() > kShown ? answered.size() - kShown : 0;
    if (from > 0) text << " (the last " << kShown << " here)";
    text << ":\n";
    for (std::size_t i = from; i < answered.size(); ++i)
        text << "  " << answered[i] << '\n';
    return text.str();
}

// A file in the test artifacts for the error stream of one program run of the current test
// ("<suite>.<test>-<name>.log"), kept after the test; a run's log stays whole there however long
// it grows.
inline std::filesystem::path program_log(const std::string& name) {
    const std::filesystem::path dir = build::kTestArtifactDir;
    std::filesystem::create_directories(dir);
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string test_name = test ? std::string(test->test_suite_name()) + "." + test->name() : "test";
    return dir / (test_name + "-" + name + ".log");
}

// The path of a program's log and its last `lines` lines, to print when a wait ends without its report.
inline std::string log_tail(const std::filesystem::path& log, std::size_t lines = 40) {
    std::ifstream in(log);
    std::deque<std::string> kept;
    for (std::string line; std::getline(in, line);) {
        kept.push_back(std::move(line));
        if (kept.size() > lines) kept.pop_front();
    }
    std::string text = "the program's log is " + log.string() + "; its last lines:\n";
    for (const std::string& line : kept)
        text += "  " + line + "\n";
    return text;
}

// Waits on the main loop (fake desktop services answer there) for the service's report of `page`;
// when none came, says what the service received.
inline std::optional<Json> report_of(const devservice::DevService& service, const std::string& page,
                                     std::chrono::milliseconds timeout) {
    std::optional<Json> found;
    spin_until(
        [&] {
            found = service.wait_for_report(page, std::chrono::milliseconds(0));
            return found.has_value();
        },
        timeout);
    if (!found)
        std::cerr << "no report of \"" << page << "\" within " << timeout.count() << " ms; "
                  << received_by(service);
    return found;
}

// A test with GTK initialised and the dev service running; skipped in a product configuration.
class DevServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::optional<devservice::DevServiceOptions> options = demo_service_options();
        if (!options) GTEST_SKIP() << "needs the demo configuration (KORVANE_DEV_TRUST_CERT)";
        init_gtk_once();
        adjust(*options);
        auto service = devservice::DevService::start(*options);
        ASSERT_TRUE(service) << service.error();
        m_service = std::move(*service);
    }

    // What a suite changes in the service's options before it starts.
    virtual void adjust(devservice::DevServiceOptions& options) const { (void)options; }

    std::unique_ptr<devservice::DevService> m_service;
};

}  // namespace korvane::gtk::testing
