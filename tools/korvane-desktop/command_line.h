// The program's own options, read before anything else starts: `--help` (`-h`) and `--version` are
// answered on standard output and end the process with 0, an option the build does not take ends it
// with one line naming it and the usage on standard error and 2. None of them opens a window, talks
// to a running instance or needs a display. Everything else goes on to the application, which reads
// `--background` itself (and a demo build `--demo-sign-in` and `--demo-migration`).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::desktop_program {

// What to print and the exit code, when the command line is answered without starting the program.
struct CommandLineAnswer {
    std::string out;  // for standard output
    std::string err;  // for standard error
    int exit_code = 0;
};

// `args` with the program's path first. A demo build (`demo_build`) also takes its two demo options.
// None: start the program.
std::optional<CommandLineAnswer> answer_command_line(const std::vector<std::string>& args, bool demo_build,
                                                     std::string_view version);

}  // namespace korvane::desktop_program
