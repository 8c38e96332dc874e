// Answering a synchronous command from another thread. A synchronous command whose work must not
// hold the thread that delivers IPC (a file flushed per chunk, a file read whole) declares the
// injected parameter param::Later<T>: its arguments are read and its body runs on the IPC thread as
// usual, the body hands the LaterAnswer<T> together with the work to a worker, and returns
// AnsweredLater<T>{}. The worker then answers once through the LaterAnswer, exactly as the body's
// Result<T> would have been answered. The page's signature is that of T.
//
// Copyable; any thread. Only the first answer reaches the page (the responder is single-use); a
// LaterAnswer dropped without answering leaves the call unanswered.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/json.h"
#include "base/result.h"
#include "commands/answer.h"
#include "framework/ipc.h"

namespace korvane::commands {

// What a body returns once it has handed its LaterAnswer<T> to a worker.
template <typename T>
struct AnsweredLater {};

template <typename T>
class LaterAnswer {
public:
    explicit LaterAnswer(fw::Responder responder) : m_responder(std::move(responder)) {}

    // Answers the page with the outcome as a synchronous body's Result<T> is answered. Bytes go as
    // bytes: the page gets the same array, without a text form when it asked for bytes.
    void send(const Result<T>& outcome) const requires(!std::is_same_v<T, fw::AnswerBytes>) {
        if (!outcome.has_value()) {
            fail(outcome.error());
        } else if constexpr (std::is_void_v<T>) {
            m_responder.resolve("null");
        } else if constexpr (std::is_same_v<T, Bytes>) {
            m_responder.resolve_bytes(*outcome);
        } else {
            m_responder.resolve(encode_answer(*outcome));
        }
    }
    // As above; a byte answer's bytes are moved on rather than copied (an AnswerBytes, which cannot
    // be copied, only so).
    void send(Result<T>&& outcome) const {
        if constexpr (std::is_same_v<T, Bytes> || std::is_same_v<T, fw::AnswerBytes>) {
            if (outcome.has_value()) {
                m_responder.resolve_bytes(std::move(*outcome));
            } else {
                fail(outcome.error());
            }
        } else {
            send(static_cast<const Result<T>&>(outcome));
        }
    }
    void fail(std::string_view error) const { m_responder.reject(Json(std::string(error))); }
    bool answered() const { return m_responder.answered(); }

private:
    fw::Responder m_responder;
};

}  // namespace korvane::commands
