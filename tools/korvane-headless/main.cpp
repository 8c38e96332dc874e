// korvane-headless: the application on the headless backend, driven by JSON lines (see
// docs/headless-driver.md). Usage: korvane-headless [--home DIR] [--cold-start]. Without --home a
// temporary home folder is made and removed at the end; --cold-start makes the first start a cold
// start without the main window.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "driver.h"

int main(int argc, char** argv) {
    std::filesystem::path home;
    bool temporary = false;
    bool cold_start = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--home" && i + 1 < argc) {
            // The folders under it are handed on as XDG paths, which count only when absolute.
            std::error_code error;
            home = std::filesystem::absolute(argv[++i], error);
            if (error) {
                std::fprintf(stderr, "korvane-headless: --home %s: %s\n", argv[i], error.message().c_str());
                return 2;
            }
        } else if (arg == "--cold-start") {
            cold_start = true;
        } else {
            std::fprintf(stderr, "usage: korvane-headless [--home DIR] [--cold-start]\n");
            return 2;
        }
    }
    if (home.empty()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvane-headless-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        home = pattern;
        temporary = true;
    }

    int status = 0;
    {
        korvane::tools::Driver driver(home);
        korvane::Result<void> started = driver.start();
        if (started && cold_start) started = driver.cold_start();
        if (!started) {
            std::fprintf(stderr, "%s\n", started.error().c_str());
            status = 1;
        } else {
            std::string line;
            while (std::getline(std::cin, line)) {
                if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
                std::cout << driver.handle(line) << '\n' << std::flush;
            }
            driver.stop();
        }
    }
    if (temporary) {
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }
    return status;
}
