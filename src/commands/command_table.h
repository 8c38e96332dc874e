// The command table and its dispatcher.
//
// CommandTable holds one entry per command a page can call: the program's own commands under their
// name, and the framework's and plugins' commands under their full key, "plugin:<name>|<command>".
// Each entry has its exact name, whether it runs synchronously or as a task, and its handler
// (command.h). Subsystems add their commands while the application is built; the table is then
// handed to a Dispatcher and never changes again. Which commands the program has, and how each runs,
// is the assembled table itself (its test holds the expected set).
//
// Dispatcher is the application's invoke handler. It matches the invocation's name byte for byte
// (no case folding, trimming or partial match) and:
//   - a sync command reads its parameters, runs its body and answers before the dispatcher returns,
//     on the thread that delivered the call;
//   - a task command is moved, unread, into a new task on the application's runtime and the
//     dispatcher returns at once; the task reads the parameters, runs the body and answers;
//   - any other name is left alone (the responder untouched) and the dispatcher returns false, so the
//     framework answers "Command {name} not found".
// The dispatcher checks nothing about the caller; each command's body does. An exception escaping a
// handler never crosses to the page: the call is answered with kCommandFailed (unless it had been
// answered already), one diagnostics line names the command, and the process goes on.
// Thread: dispatch() on the IPC thread (main); the table is immutable once the dispatcher holds it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command.h"
#include "framework/app.h"
#include "framework/ipc.h"

namespace korvane::commands {

enum class Runs { Sync, Task };

// The prefix of the framework's and plugins' keys: their calls pass the access table
// (config/access_table.h) instead of the gate in front of the program's own commands.
inline constexpr std::string_view kPluginKeyPrefix = "plugin:";
inline bool is_plugin_key(std::string_view name) {
    return name.starts_with(kPluginKeyPrefix);
}

// The answer to a call whose handler failed with an exception.
inline constexpr std::string_view kCommandFailed = "DESKTOP_COMMAND_FAILED";

class CommandTable {
public:
    struct Entry {
        std::string name;
        Runs runs;
        Handler handler;
        std::size_t position = 0;  // the order it was added in
    };

    // Adds one command. An empty name, a name added twice, a missing handler, or a handler that
    // needs a task on a sync entry is a programming error found at start-up: it throws
    // std::logic_error.
    void add(std::string name, Runs runs, Handler handler);

    // The entry whose name has exactly these bytes; nullptr when none. Allocates nothing.
    const Entry* find(std::string_view name) const;

    std::size_t size() const { return m_entries.size(); }
    const std::vector<Entry>& entries() const { return m_entries; }
    // The entries in the order they were added (the order the documentation lists them in).
    std::vector<const Entry*> entries_in_order() const;

private:
    // Sorted by (length, bytes): a lookup compares lengths first.
    std::vector<Entry> m_entries;
};

class Dispatcher {
public:
    explicit Dispatcher(CommandTable table)
        : m_table(std::make_shared<const CommandTable>(std::move(table))) {}

    // The invoke handler: true when the name is in the table (the call is answered now or by its
    // task), false for any other name (the responder is untouched).
    bool dispatch(fw::Invoke& invoke) const;

    // The handler to install with fw::Builder::invoke_handler; copies share the table.
    fw::InvokeHandler invoke_handler() const;

    const CommandTable& table() const { return *m_table; }

private:
    // Shared so that a task still running holds its entry even if the dispatcher is gone.
    std::shared_ptr<const CommandTable> m_table;
};

// Runs one call's handler, turning an escaping exception into the kCommandFailed answer; first refuses
// the call ("IPC message is too large") when the bytes beside its text pass the message's bound.
void run_guarded(const CommandTable::Entry& entry, Call& call);

}  // namespace korvane::commands
