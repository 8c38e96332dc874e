/*
 * Turns each failure kind into a short fixed text; the views point at string literals, so they
 * stay valid for the whole run.
 */
#include "net/net_error.h"

namespace korvane::net {

std::string_view to_string(NetErrorKind kind) {
    // Without a default case, compilers that check enum switches can warn when a new kind has no
    // text here.
    switch (kind) {
        case NetErrorKind::Unavailable:
            return "unavailable";
        case NetErrorKind::InvalidRequest:
            return "invalid request";
        case NetErrorKind::ConnectFailed:
            return "connect failed";
        case NetErrorKind::ConnectTimeout:
            return "connect timeout";
        case NetErrorKind::Timeout:
            return "timeout";
        case NetErrorKind::Tls:
            return "tls";
        case NetErrorKind::Aborted:
            return "aborted";
        case NetErrorKind::CapExceeded:
            return "cap exceeded";
        case NetErrorKind::BodySource:
            return "body source";
        case NetErrorKind::Transport:
            return "transport";
        case NetErrorKind::ReadError:
            return "read error";
    }
    // Reached only by a value that matches no enumerator, such as one made by a cast.
    return "unknown";
}

}  // namespace korvane::net
