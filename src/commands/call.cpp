#include "commands/call.h"

namespace korvane::commands {
namespace {

Payload payload_of(const fw::InvokePayload& payload) {
    switch (payload.kind()) {
        case fw::InvokePayload::Kind::Bytes:
            return Payload::bytes_payload();
        case fw::InvokePayload::Kind::JsonText:
            return Payload::borrow_text(payload.json_text(), payload.side_bytes());
        case fw::InvokePayload::Kind::Json:
            break;
    }
    return Payload::borrow_json(payload.json());
}

// "listen" of "plugin:event|listen"; the program's own names as they are.
std::string_view argument_name(std::string_view command) {
    if (!command.starts_with("plugin:")) return command;
    const std::size_t bar = command.find('|');
    return bar == std::string_view::npos ? command : command.substr(bar + 1);
}

}  // namespace

// m_payload borrows the JSON or text inside m_invoke, which is declared first and so outlives it.
Call::Call(fw::Invoke invoke)
    : m_invoke(std::move(invoke)),
      m_payload(payload_of(m_invoke.payload)),
      m_args(argument_name(m_invoke.command), m_payload) {}

void Call::enter_task(fw::TaskContext& task) {
    m_task = &task;
    m_invoke.responder.bind_abort(task.abort_handle());
}

void Call::resolve(std::string json_text) const {
    m_invoke.responder.resolve(std::move(json_text));
}

void Call::reject(std::string_view error) const {
    m_invoke.responder.reject(Json(std::string(error)));
}

}  // namespace korvane::commands
