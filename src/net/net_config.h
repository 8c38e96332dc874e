// Settings that every HTTP client of the program is built from: the fixed timeouts of each kind of
// operation, the trust anchors and the test seams (a CA bundle and connect-to mappings). The product
// fills it with the defaults below; tests fill it with a test CA, loopback mappings and short timeouts.
// Nothing here is read from the environment. Plain value; any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace korvane::net {

using std::chrono::milliseconds;

// Zero means "none": no total limit (the stream may stay open), or a connect limited only by the
// total (and by libcurl's own default of 300 s when there is no total either).
struct OperationTimeouts {
    milliseconds total{0};
    milliseconds connect{0};
};

// One entry per kind of client the service layers build; each operation builds a fresh client.
struct NetTimeouts {
    OperationTimeouts bridge{std::chrono::seconds(60), milliseconds(0)};
    OperationTimeouts sync{milliseconds(0), std::chrono::seconds(20)};
    OperationTimeouts login_session{std::chrono::seconds(30), milliseconds(0)};
    OperationTimeouts login_cancel{std::chrono::seconds(10), milliseconds(0)};
    OperationTimeouts upload{std::chrono::seconds(600), std::chrono::seconds(20)};
    OperationTimeouts download{std::chrono::seconds(600), std::chrono::seconds(20)};
};

enum class ProxyPolicy {
    // libcurl's usual behaviour: the proxy variables of the user's environment apply, as they do
    // for the user's other programs.
    FromEnvironment,
    // Always connect directly; tests use it so that a proxy of the machine cannot intercept the
    // loopback service.
    Direct,
};

struct NetConfig {
    // PEM bundle that replaces the system trust store; empty means the system trust store.
    std::string ca_bundle_path;
    // libcurl connect-to entries "host:port:connect-host:connect-port": the URL (and with it the
    // Host header, the TLS server name and the certificate check) stays as it is, only the TCP
    // connection goes elsewhere.
    std::vector<std::string> connect_to;
    ProxyPolicy proxy = ProxyPolicy::FromEnvironment;
    NetTimeouts timeouts;
};

}  // namespace korvane::net
