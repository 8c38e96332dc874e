// How an upload or a download builds its HTTP client: one client per transfer, from the state's
// network configuration. A state may be given another builder, so that the failure to build a
// client ("DESKTOP_HTTP_UNAVAILABLE", which only a failed libcurl start-up causes in practice) can
// be brought about and its answer seen.
//
// Any thread.
#pragma once

#include <functional>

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

}  // namespace korvane::transfer
