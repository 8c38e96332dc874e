// How an upload or a download builds its HTTP client: one client per transfer, from the state's
// network configuration. A state may be given another builder, so that the failure to build a
// client ("DESKTOP_HTTP_UNAVAILABLE", which only a failed libcurl start-up causes in practice) can
// be brought about and its answer seen. And what the state of either kind holds besides.
//
// Any thread.
#pragma once

#include <functional>
#include <utility>

#include "desktop/owned_sessions.h"
#include "net/http_client.h"
#include "net/net_config.h"

namespace korvane::transfer {

using TransferClientFactory =
    std::function<net::NetResult<net::HttpClient>(const net::NetConfig&, net::OperationTimeouts)>;

// `factory` when one is set, else the ordinary client.
inline net::NetResult<net::HttpClient> build_transfer_client(const TransferClientFactory& factory,
                                                             const net::NetConfig& config,
                                                             net::OperationTimeouts timeouts) {
    return factory ? factory(config, timeouts) : net::HttpClient::create(config, timeouts);
}

// The state of a kind of transfer: what every transfer's HTTP client is built from (trust anchors,
// mappings, timeouts), how it is built (the ordinary client when empty), and the kind's sessions.
template <typename Session>
class TransferState {
public:
    TransferState(net::NetConfig net, TransferClientFactory client, const desktop::SessionRules& rules)
        : m_net(std::move(net)), m_client(std::move(client)), m_sessions(rules) {}

    desktop::OwnedSessions<Session>& sessions() { return m_sessions; }
    const net::NetConfig& net() const { return m_net; }
    const TransferClientFactory& client_factory() const { return m_client; }

private:
    const net::NetConfig m_net;
    const TransferClientFactory m_client;
    desktop::OwnedSessions<Session> m_sessions;
};

}  // namespace korvane::transfer
