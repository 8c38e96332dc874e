// korvane-dev-service: the dev service as a program, for the demo and for a person trying pages.
//   korvane-dev-service --cert-dir DIR [--address 127.0.0.1] [--port 443] [--host localhost]
//                       [--auto-sign-in NAME] [--print-reports] [--sessions-file FILE]
// Prints "listening https://<host>:<port> cert <path>" once it serves, and with --print-reports a line
// "report <page>" for each page report as it arrives; ends on SIGINT or SIGTERM. With --sessions-file
// the signed-in sessions outlive the run (the demo keeps them beside its certificate).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dev_service.h"

namespace {
korvane::devservice::DevService* g_service = nullptr;
}

int main(int argc, char** argv) {
    korvane::devservice::DevServiceOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--print-reports") {
            options.print_reports = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "option %s needs a value\n", flag.c_str());
            return 2;
        }
        const std::string value = argv[++i];
        if (flag == "--cert-dir")
            options.cert_dir = value;
        else if (flag == "--address")
            options.address = value;
        else if (flag == "--port")
            options.port = std::atoi(value.c_str());
        else if (flag == "--host")
            options.host = value;
        else if (flag == "--auto-sign-in")
            options.auto_sign_in = value;
        else if (flag == "--sessions-file")
            options.sessions_file = value;
        else {
            std::fprintf(stderr, "unknown option %s\n", flag.c_str());
            return 2;
        }
    }
    if (options.cert_dir.empty()) {
        std::fprintf(stderr,
                     "usage: %s --cert-dir DIR [--address A] [--port P] [--host H] [--auto-sign-in NAME] "
                     "[--print-reports] [--sessions-file FILE]\n",
                     argv[0]);
        return 2;
    }
    auto service = korvane::devservice::DevService::start(options);
    if (!service) {
        std::fprintf(stderr, "korvane-dev-service: %s\n", service.error().c_str());
        return 1;
    }
    g_service = service->get();
    // The server's stop() only sets a flag and shuts its socket: fine from a signal handler here,
    // where nothing else runs on the main thread.
    std::signal(SIGINT, [](int) { g_service->stop(); });
    std::signal(SIGTERM, [](int) { g_service->stop(); });
    std::printf("listening https://%s:%d cert %s\n", options.host.c_str(), options.port,
                (*service)->certificate_path().c_str());
    std::fflush(stdout);
    (*service)->wait();
    return 0;
}
