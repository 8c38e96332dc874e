// Call: one invocation of a command while a handler runs it: the framework's invocation (name,
// calling webview, payload, single-use responder), the JSON arguments read from its payload, and, for
// a task command, the task it runs in.
// Thread: created on the thread that delivers IPC; a task command's call then moves, whole, to its
// task's worker and is used only there. Not copyable or movable (its arguments point into it); task
// calls live in a shared_ptr.
#pragma once

#include <string>
#include <string_view>

#include "commands/arguments.h"
#include "framework/app.h"
#include "framework/ipc.h"
#include "framework/runtime.h"

namespace korvane::commands {

class Call {
public:
    explicit Call(fw::Invoke invoke);
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    const std::string& command() const { return m_invoke.command; }
    const fw::Webview& webview() const { return m_invoke.webview; }
    fw::App app() const { return m_invoke.webview.app(); }
    // Refusals name the command as the page knows it: a framework or plugin command by its own name
    // ("listen" of "plugin:event|listen").
    const Arguments& args() const { return m_args; }
    // The payload itself, for a reader that must tell a missing member from a refused one.
    const Payload& payload() const { return m_payload; }
    // The scope the access check resolved for a framework or plugin command (null for the program's).
    const Json& acl() const { return m_invoke.acl; }
    // Whether the bytes beside the payload's text keep the page's message within its bound where their
    // sizes alone left it open (fw::InvokePayload::bytes_within_bound): counted when first asked.
    Result<void> bytes_within_bound() const { return m_invoke.payload.bytes_within_bound(); }

    // The task that runs a task command; nullptr for a synchronous one.
    fw::TaskContext* task() const { return m_task; }
    // Binds the call to its task: the answer is dropped once the task has been aborted (the runtime
    // aborts what still runs when the application shuts down).
    void enter_task(fw::TaskContext& task);

    // Answers the page: a compact JSON text result, or an error string. Only the first answer counts.
    void resolve(std::string json_text) const;
    void reject(std::string_view error) const;
    bool answered() const { return m_invoke.responder.answered(); }
    // The single-use responder itself, for a body that answers from another thread (later_answer.h).
    const fw::Responder& responder() const { return m_invoke.responder; }

private:
    fw::Invoke m_invoke;
    Payload m_payload;
    Arguments m_args;
    fw::TaskContext* m_task = nullptr;
};

}  // namespace korvane::commands
