// korvane-dev-service: the dev service as a program, for the demo and for a person trying pages.
//   korvane-dev-service --cert-dir DIR [--address 127.0.0.1] [--port 443] [--host localhost]
//                       [--auto-sign-in NAME] [--print-reports] [--sessions-file FILE]
// Prints "listening https://<host>:<port> cert <path>" once it serves, and with --print-reports a line
// "report <page>" for each page report as it arrives; ends on SIGINT or SIGTERM. With --sessions-file
// the signed-in sessions outlive the run (the demo keeps them beside its certificate). A second signal
// while it ends (its objects going, a sanitized build's leak check) ends the process at once.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "dev_service.h"

namespace {

// What the main thread learns through the wake pipe: a signal came, or the service stopped listening
// by itself.
constexpr char kSignalled = 's';
constexpr char kListeningEnded = 'e';

// The wake pipe (read end, write end). A signal may come at any moment, the end of main and the
// destruction of the service included, so the handler touches nothing else; the descriptors stay open
// until the process ends.
int g_wake[2] = {-1, -1};

void on_exit_signal(int) {
    const int saved = errno;
    // The write end does not block: when the pipe is full, the main thread has a byte to read already.
    [[maybe_unused]] const ssize_t written = write(g_wake[1], &kSignalled, 1);
    errno = saved;
}

bool open_wake_pipe() {
    if (pipe2(g_wake, O_CLOEXEC) != 0) return false;
    return fcntl(g_wake[1], F_SETFL, O_NONBLOCK) == 0;
}

// The next byte of the wake pipe, waiting at most `timeout_ms` (-1: for ever); 0 when none came.
char next_wake(int timeout_ms) {
    pollfd readable{g_wake[0], POLLIN, 0};
    const int ready = poll(&readable, 1, timeout_ms);
    if (ready <= 0) return 0;  // none within the time, or a signal interrupted the wait (its byte is next)
    char byte = 0;
    return read(g_wake[0], &byte, 1) == 1 ? byte : 0;
}

void handle_exit_signals(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // The service's threads go on with their calls (accept, read) when the handler runs on one of them.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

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
    if (!open_wake_pipe()) {
        std::fprintf(stderr, "korvane-dev-service: cannot make a pipe: %s\n", std::strerror(errno));
        return 1;
    }
    // Before the start, so that a signal during it (the certificate being made) stops the service once
    // it has started.
    handle_exit_signals(on_exit_signal);
    auto service = korvane::devservice::DevService::start(options);
    if (!service) {
        std::fprintf(stderr, "korvane-dev-service: %s\n", service.error().c_str());
        return 1;
    }
    std::printf("listening https://%s:%d cert %s\n", options.host.c_str(), options.port,
                (*service)->certificate_path().c_str());
    std::fflush(stdout);
    std::thread listening([&service] {
        (*service)->wait();
        // Signals may have filled the pipe; the main thread empties it until this byte has come.
        while (write(g_wake[1], &kListeningEnded, 1) != 1 && (errno == EAGAIN || errno == EINTR))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    char woken = 0;
    while (woken == 0)
        woken = next_wake(-1);
    if (woken == kListeningEnded) {
        listening.join();
        std::fprintf(stderr, "korvane-dev-service: the service stopped listening\n");
        return 1;
    }
    // From here on a signal takes its default action: a second one ends the process at once, whatever
    // the exit is doing.
    handle_exit_signals(SIG_DFL);
    // The library's stop() does nothing until the listening thread has begun to listen, so it is asked
    // again until that thread has ended.
    do {
        (*service)->stop();
    } while (next_wake(1) != kListeningEnded);
    listening.join();
    return 0;
}
