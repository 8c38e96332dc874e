// The dev service's TLS identity: a self-signed certificate for the demo's service host and the
// loopback addresses, kept in a folder so that a demo build can trust exactly this certificate.
// Any thread; the files are written atomically enough for one writer (the dev service at start).
#pragma once

#include <string>

#include "base/result.h"

namespace korvane::devservice {

struct CertificateFiles {
    std::string certificate_path;  // <dir>/dev-service-cert.pem
    std::string key_path;          // <dir>/dev-service-key.pem
};

// Reuses the pair in `dir` when both files exist, otherwise makes a new P-256 key and a certificate
// for `host`, "localhost", 127.0.0.1 and ::1 valid for ten years. A demo build pins the certificate,
// so it must stay the same across starts of the dev service.
Result<CertificateFiles> ensure_certificate(const std::string& dir, const std::string& host);

}  // namespace korvane::devservice
