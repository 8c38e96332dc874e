// IPC from pages: what the framework hands the invoke handler for one call of a command (Invoke), the
// single-use Responder that answers it, and Channels on which native code sends messages to a page.
//
// Threads: the invoke handler is called on the main thread. Responder and Channel may be used from any
// thread; their answers and messages are carried to the page on the main thread, in call order.
// A Responder answers at most once: the first resolve/reject wins, later ones return false and send
// nothing. An answer for a page that has gone (window destroyed or navigated away since the call)
// is dropped. A Responder dropped without an answer leaves the page's promise unsettled (commands that
// restart the application rely on that).
// Abort: bind_abort(h) ties a Responder or Channel to a task's abort handle; once h is aborted
// nothing more is sent through it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "base/json.h"
#include "base/result.h"
#include "base/url.h"
#include "framework/abort.h"
#include "framework/types.h"

namespace korvane::fw {

class App;
class WindowHandle;
namespace detail {
class WindowCore;
struct ResponderState;
struct ChannelState;
}  // namespace detail

// The payload of a call: a parsed JSON value (normally an object of named arguments) or raw bytes.
class InvokePayload {
public:
    // Json: a parsed value. JsonText: the arguments' JSON text as the page sent it, so a reader can
    // take a large byte array without building a node per element. Bytes: a raw byte payload.
    enum class Kind { Json, Bytes, JsonText };

    InvokePayload() : m_value(Json()) {}
    static InvokePayload json(Json value);
    static InvokePayload bytes(Bytes value);
    static InvokePayload json_text(std::string text);

    Kind kind() const { return static_cast<Kind>(m_value.index()); }
    bool is_bytes() const { return kind() == Kind::Bytes; }
    // The parsed value for Json and JsonText (parsed on first use; invalid text reads as null).
    // Not for concurrent use: a call's payload belongs to one thread at a time.
    const Json& json() const;
    // Only when kind() == Bytes / JsonText respectively.
    const Bytes& bytes() const { return std::get<1>(m_value); }
    const std::string& json_text() const { return std::get<2>(m_value); }

private:
    std::variant<Json, Bytes, std::string> m_value;
    mutable std::shared_ptr<const Json> m_parsed;
};

// The calling webview. Every window holds exactly one webview; its label is normally the window's.
// Copyable; any thread.
class Webview {
public:
    explicit Webview(std::shared_ptr<detail::WindowCore> window);

    const std::string& label() const;
    // The page now loaded in the webview; fails when it cannot be read. Any thread (runs on main).
    Result<Url> url() const;
    // The window that holds the webview (its label may differ from the webview's, see below).
    WindowHandle window() const;
    // The window, only when every webview it holds bears the window's label; else the error
    // "current webview is not a WebviewWindow".
    Result<WindowHandle> webview_window() const;
    App app() const;

private:
    std::shared_ptr<detail::WindowCore> m_window;
};

class Responder {
public:
    explicit Responder(std::shared_ptr<detail::ResponderState> state);

    // Resolves the page's promise with the parsed `json_text` (one compact JSON text). Any thread.
    // Returns false when the call was already answered or its abort handle fired (nothing sent).
    bool resolve(std::string json_text) const;
    // Rejects the page's promise with `error` (the program sends JSON strings). Any thread.
    bool reject(const Json& error) const;
    bool answered() const;
    // From now on, nothing is sent once `abort` is aborted.
    void bind_abort(AbortHandle abort) const;

private:
    std::shared_ptr<detail::ResponderState> m_state;
};

struct Invoke {
    std::string command;  // exactly as the page sent it
    Webview webview;
    InvokePayload payload;
    Responder responder;
    Json acl;  // capability scopes resolved for the call (none: null); the program's commands ignore it
};

// A message channel that a page created and passed by reference inside the arguments of a call. The
// reference is the JSON object {"__CHANNEL__": <id>} with a non-negative integer id. Messages sent on
// one Channel reach the page in send order. Copyable (copies share order and abort binding).
class Channel {
public:
    static constexpr const char* kMarker = "__CHANNEL__";

    // Reads a reference. Errors (the reason of an argument refusal): "expected a channel reference
    // ({\"__CHANNEL__\": id})".
    static Result<Channel> from_json(const Json& value, const Webview& webview);

    uint64_t id() const;
    // Queues `message` for the page. Any thread. Fails with "channel closed" once the page or window
    // has gone, and with "aborted" once a bound abort handle fired; nothing is sent then.
    Result<void> send(const Json& message) const;
    void bind_abort(AbortHandle abort) const;

private:
    explicit Channel(std::shared_ptr<detail::ChannelState> state) : m_state(std::move(state)) {}
    std::shared_ptr<detail::ChannelState> m_state;
};

// The answer texts the framework itself gives.
std::string command_not_found(const std::string& command);  // "Command {name} not found"
inline constexpr const char* kNotWebviewWindow = "current webview is not a WebviewWindow";

}  // namespace korvane::fw
