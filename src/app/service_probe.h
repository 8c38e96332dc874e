// The shell's quiet question whether the service answers again (shell::ServiceProbe): a HEAD request
// for the page, without cookies, through the program's HTTP client with its trust anchors and proxy.
// Any HTTP answer counts, a 404 or a 503 too: the window then loads the page, which shows the
// service's own answer. Blocks the calling worker for at most the connect and total limits below,
// and ends promptly when `abort` fires.
#pragma once

#include "base/url.h"
#include "framework/abort.h"
#include "net/net_config.h"

namespace korvane::app {

inline constexpr net::OperationTimeouts kServiceProbeTimeouts{std::chrono::seconds(15),
                                                              std::chrono::seconds(5)};

bool service_answers(const net::NetConfig& config, const Url& page, const fw::AbortHandle& abort);

}  // namespace korvane::app
