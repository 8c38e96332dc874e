/*
 * Sends one HEAD request through a client made for this call and reduces the outcome to a yes or
 * no; a client that cannot be created counts as no answer.
 */
#include "app/service_probe.h"

#include "net/http_client.h"

namespace korvane::app {

bool service_answers(const net::NetConfig& config, const Url& page, const fw::AbortHandle& abort) {
    net::NetResult<net::HttpClient> client = net::HttpClient::create(config, kServiceProbeTimeouts);
    if (!client) return false;
    net::Request request;
    request.method = "HEAD";
    request.url = page.href();
    const fw::AbortStopSource stop(&abort);
    return client->send(std::move(request), stop.token()).has_value();
}

}  // namespace korvane::app
