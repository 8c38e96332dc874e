// Failures of the HTTP client, classified so that each service layer can map them to its own error
// text (a failure before the answer's head is usually its network failure, one while reading the
// body its read failure). Plain value; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace korvane::net {

enum class NetErrorKind {
    Unavailable,     // the client could not be built (libcurl could not be set up)
    InvalidRequest,  // refused before sending: a header with control bytes, a bad method or URL
    ConnectFailed,   // name resolution or TCP connection failed
    ConnectTimeout,  // the time ran out before the connection (TLS included) was set up
    Timeout,         // the total time of the operation ran out after connecting
    Tls,             // the TLS handshake or the certificate check failed
    Aborted,         // the operation's stop token was triggered
    CapExceeded,     // the answer's body grew beyond the request's cap
    BodySource,      // the supplier of a streamed request body failed
    Transport,       // any other failure before the answer's head arrived
    ReadError,       // the connection failed while the body was read
};

struct NetError {
    NetErrorKind kind = NetErrorKind::Transport;
    std::string detail;  // libcurl's message or our own; for diagnostics only, never for pages
};

template <typename T>
using NetResult = Expected<T, NetError>;

inline Unexpected<NetError> net_error(NetErrorKind kind, std::string detail = {}) {
    return Err(NetError{kind, std::move(detail)});
}

std::string_view to_string(NetErrorKind kind);

}  // namespace korvane::net
