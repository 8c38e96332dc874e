/*
 * Decides from the argument list whether the program answers at once or starts. The scan runs left
 * to right and the first deciding argument wins; nothing is printed here, the caller gets the
 * texts and exit code. One option table feeds both the usage text and the check for known options,
 * so the two agree for either kind of build.
 */
#include "command_line.h"

#include <array>

namespace korvane::desktop_program {

namespace {

constexpr std::string_view kProgram = "korvane";
constexpr int kUsageExitCode = 2;

struct Option {
    std::string_view name;
    std::string_view help;
    bool demo_only;
};

// `--help` and `--version` are not listed here: the scan answers them itself and `usage` adds
// their lines.
constexpr std::array<Option, 3> kOptions = {{
    {"--background", "start without showing the main window (the tray icon or a second start shows it)",
     false},
    {"--demo-sign-in", "enter local entry and open the login window on the dev service", true},
    {"--demo-migration", "run the offline migration through its windows (a fresh data folder)", true},
}};

std::string usage(bool demo_build) {
    std::string text =
        "Usage: korvane [OPTION]...\n"
        "The desktop client of the Korvane day planner. Started again while it runs, it brings\n"
        "its main window forward.\n\n"
        "Options:\n";
    const auto line = [&text](std::string_view names, std::string_view help) {
        std::string entry = "  " + std::string(names);
        // Pads to column 20, but would also cut a name longer than 18 characters;
        // `--demo-migration` takes 18 columns with its indent.
        entry.resize(20, ' ');
        text += entry + std::string(help) + "\n";
    };
    for (const Option& option : kOptions) {
        if (!option.demo_only || demo_build) line(option.name, option.help);
    }
    line("-h, --help", "show this help and exit");
    line("    --version", "show the version and exit");
    return text;
}

// Matches the whole argument, so `--background=1` is unknown, as is a demo option in an ordinary
// build.
bool takes(std::string_view arg, bool demo_build) {
    for (const Option& option : kOptions) {
        if (option.name == arg) return !option.demo_only || demo_build;
    }
    return false;
}

}  // namespace

std::optional<CommandLineAnswer> answer_command_line(const std::vector<std::string>& args, bool demo_build,
                                                     std::string_view version) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // "--" ends the options; "-" alone and words are no options (the program takes none, and
        // leaves them alone as it always has).
        if (arg == "--") break;
        if (arg.size() < 2 || arg[0] != '-') continue;
        // Order matters: `--help --bogus` prints the help with 0, `--bogus --help` ends with the
        // error and 2.
        if (arg == "--help" || arg == "-h") return CommandLineAnswer{usage(demo_build), "", 0};
        if (arg == "--version")
            return CommandLineAnswer{std::string(kProgram) + " " + std::string(version) + "\n", "", 0};
        if (takes(arg, demo_build)) continue;
        return CommandLineAnswer{
            "", std::string(kProgram) + ": unknown option '" + arg + "'\n" + usage(demo_build),
            kUsageExitCode};
    }
    return std::nullopt;
}

}  // namespace korvane::desktop_program
