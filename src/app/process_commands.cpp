#include "app/process_commands.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "commands/command_table.h"
#include "commands/plugin_arguments.h"

namespace korvane::app {
namespace {

using namespace commands::param;

// The exit code a page asks for: an integer, or 0 for anything else (a missing one included).
struct ExitCode {
    using Value = int;
    static commands::ArgumentSignature describe() { return {"code", "number", true}; }
    static Result<Value> read(const commands::Call& call) {
        const Result<const commands::JsonInput*> given = commands::param::detail::given_member(call, "code");
        if (given && *given != nullptr && (*given)->node().is_number_integer())
            return (*given)->node().get<int>();
        return 0;
    }
};

commands::AnsweredLater<void> exit(const fw::App& app, int code, commands::LaterAnswer<void> answer) {
    // The answer goes before the exit request, which may end the loop that would deliver it.
    answer.send({});
    app.exit(code);
    return {};
}

Result<commands::NoAnswer> restart(const fw::App& app) {
    // An installed update that cannot be run would end the program with nothing in its place; the
    // page is told instead, and the user can start the program by hand.
    const std::filesystem::path installed = app.restart_executable();
    if (!installed.empty() && ::access(installed.c_str(), X_OK) != 0)
        return Err("failed to restart: " + installed.string() + ": " + std::strerror(errno));
    // No answer: the page goes with the process.
    app.restart();
    return commands::NoAnswer{};
}

}  // namespace

void register_process_commands(commands::CommandTable& table) {
    table.add("plugin:process|exit", commands::Runs::Sync,
              commands::handler<App, ExitCode, Later<void>>(exit));
    table.add("plugin:process|restart", commands::Runs::Sync, commands::handler<App>(restart));
}

}  // namespace korvane::app
