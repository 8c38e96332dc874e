#include "commands/command_table.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>

#include "base/diagnostics.h"

namespace korvane::commands {
namespace {

bool name_less(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return a.size() < b.size();
    return std::memcmp(a.data(), b.data(), a.size()) < 0;
}

}  // namespace

void CommandTable::add(std::string name, Runs runs, Handler handler) {
    if (name.empty()) throw std::logic_error("a command needs a name");
    if (handler.needs_task && runs != Runs::Task)
        throw std::logic_error("command " + name + " takes a task context but does not run as a task");
    if (!handler.run) throw std::logic_error("command " + name + " has no handler");
    auto at = std::lower_bound(
        m_entries.begin(), m_entries.end(), name,
        [](const Entry& entry, const std::string& key) { return name_less(entry.name, key); });
    if (at != m_entries.end() && at->name == name) throw std::logic_error("command " + name + " added twice");
    const std::size_t position = m_entries.size();
    m_entries.insert(at, Entry{std::move(name), runs, std::move(handler), position});
}

std::vector<const CommandTable::Entry*> CommandTable::entries_in_order() const {
    std::vector<const Entry*> ordered(m_entries.size());
    for (const Entry& entry : m_entries)
        ordered[entry.position] = &entry;
    return ordered;
}

const CommandTable::Entry* CommandTable::find(std::string_view name) const {
    auto at =
        std::lower_bound(m_entries.begin(), m_entries.end(), name,
                         [](const Entry& entry, std::string_view key) { return name_less(entry.name, key); });
    if (at == m_entries.end() || at->name.size() != name.size() ||
        std::memcmp(at->name.data(), name.data(), name.size()) != 0)
        return nullptr;
    return &*at;
}

void run_guarded(const CommandTable::Entry& entry, Call& call) {
    // The bytes that came beside the page's text are counted against the message's bound only now that
    // the command is known, before its first argument is read, on the thread that reads its arguments
    // (a task's worker for a task command): a call to a command that does not exist, or one the
    // access check refused, never had its bytes read.
    if (Result<void> within = call.bytes_within_bound(); !within) {
        call.reject(within.error());
        return;
    }
    try {
        entry.handler.run(call);
        return;
    } catch (const std::exception& error) {
        diag_line("[commands] ", entry.name, " failed: ", std::string_view(error.what()));
    } catch (...) {
        diag_line("[commands] ", entry.name, " failed: unknown exception");
    }
    // Swallow a second failure while answering: nothing of a broken call may reach the event loop.
    try {
        if (!call.answered()) call.reject(kCommandFailed);
    } catch (...) {
    }
}

bool Dispatcher::dispatch(fw::Invoke& invoke) const {
    const CommandTable::Entry* entry = m_table->find(invoke.command);
    if (!entry) return false;

    if (entry->runs == Runs::Sync) {
        Call call(std::move(invoke));
        run_guarded(*entry, call);
        return true;
    }

    // The task owns the call; the runtime's task type must be copyable, so it holds a shared pointer.
    // Nothing is read here: the payload is parsed inside the task.
    auto call = std::make_shared<Call>(std::move(invoke));
    fw::App app = call->app();
    app.runtime().spawn([table = m_table, entry, call](fw::TaskContext& task) {
        call->enter_task(task);
        run_guarded(*entry, *call);
    });
    return true;
}

fw::InvokeHandler Dispatcher::invoke_handler() const {
    return [dispatcher = *this](fw::Invoke& invoke) { return dispatcher.dispatch(invoke); };
}

}  // namespace korvane::commands
