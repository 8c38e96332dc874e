// The bare reference windows' web context: the default one, trusting the dev service's certificate
// for its host as the demo build does. Ends the process with the reason when the file cannot be read.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

inline WebKitWebContext* bare_trusting_context(const char* host, const char* certificate_file) {
    WebKitWebContext* context = webkit_web_context_get_default();
    GError* error = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_file(certificate_file, &error);
    if (certificate == nullptr) {
        std::fprintf(stderr, "%s\n", error->message);
        std::exit(1);
    }
    webkit_web_context_allow_tls_certificate_for_host(context, certificate, host);
    g_object_unref(certificate);
    return context;
}
