// A certificate authority made at test time: an EC P-256 CA and one server certificate signed by it
// for the given host names (IP literals become IP addresses in the certificate). The CA certificate
// is written to a fresh temporary folder as a PEM bundle that a client configuration can name; the
// folder goes away with the object. Built and used on one thread; the PEM texts may be read anywhere.
#pragma once

#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace korvane::test {

class TestCa {
public:
    explicit TestCa(const std::vector<std::string>& server_hosts);
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    // PEM file holding the CA certificate (the bundle a client trusts).
    const std::string& bundle_path() const { return m_bundle_path; }
    const std::string& ca_cert_pem() const { return m_ca_cert_pem; }
    const std::string& server_cert_pem() const { return m_server_cert_pem; }
    const std::string& server_key_pem() const { return m_server_key_pem; }

private:
    TempFolder m_directory{"korvane-test-ca"};
    std::string m_bundle_path;
    std::string m_ca_cert_pem;
    std::string m_server_cert_pem;
    std::string m_server_key_pem;
};

}  // namespace korvane::test
