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

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/outside_json.h"
#include "base/result.h"
#include "base/url.h"
#include "framework/abort.h"
#include "framework/answer_bytes.h"
#include "framework/types.h"

namespace korvane::fw {

class App;
class WindowHandle;
namespace detail {
class WindowCore;
struct ResponderState;
struct ChannelState;
}  // namespace detail

// A text that lives inside a buffer kept alive by `owner`: the arguments of a page's message are
// handed on as a view into the whole message, which can be hundreds of megabytes, instead of a copy.
struct SharedText {
    std::shared_ptr<const void> owner;
    std::string_view text;  // points into what `owner` keeps
};

// Bytes that a page sent beside the JSON text of its call (docs/page-api.md): each typed array or
// ArrayBuffer of the arguments, written into the text as a marker, and the marker's buffer. A marker
// is exactly the text the page API writes, {"__BYTES__":<index into buffers>,"token":"<token>"}
// (no space, the index without a leading zero, the token of the call that the message's envelope
// carries), and nothing else: an object with the same members in any other form (reordered, spaced,
// escaped, repeated) is the object it is, as is one without the call's token (the page's own data).
// One reader (below) finds the markers for the guard, the byte readers and the parse alike, and the
// readers take each marker as the array of numbers its bytes make, so a command sees the same value a
// number[] would have given. The spans stay valid while `owner` lives.
struct SideBytes {
    std::shared_ptr<const void> owner;
    std::vector<std::span<const std::uint8_t>> buffers;
    // The call's token; empty: no marker names a buffer.
    std::string token;
};
inline constexpr const char* kBytesMarker = "__BYTES__";
inline constexpr const char* kBytesToken = "token";

// Whether `token` may be a call's token: 16 to 64 letters, digits and dashes (so it stands in the
// text as it is, without escapes).
bool is_bytes_token(std::string_view token);
// The buffer that `raw_text` names when the whole of it is a marker of `side`; nullptr otherwise.
const std::span<const std::uint8_t>* side_bytes_of(std::string_view raw_text, const SideBytes* side);
// What the check of a message's markers (below) leaves to count: the buffers its markers name, and
// the message's size with each of them written at one digit and a comma a byte. Whether their other
// digits keep the message within kMaxPageMessage is decided by count_bytes(), once the call's command
// is known (InvokePayload::bytes_within_bound). The spans stay valid while `owner` lives.
struct BytesToCount {
    std::shared_ptr<const void> owner;
    std::size_t least = 0;
    std::vector<std::span<const std::uint8_t>> named;
};
// Checks a message's markers before anything reads them, as far as the buffers' sizes decide: each
// buffer may be named once ("IPC bytes are named more than once"), and the message, with every named
// buffer written as the array of numbers its bytes make, must stay within kMaxPageMessage ("IPC
// message is too large"), as it would have had to had the page sent the arrays in the text. One pass
// over the text, and not a byte read: the sizes decide wherever three digits and a comma per byte stay
// within the bound (buffers of up to about 40 MiB together) or one digit and a comma per byte pass it.
// In between the bytes' digits decide: what to count is given back (null when the sizes decided).
Result<std::shared_ptr<const BytesToCount>> size_bytes_markers(std::string_view message_text,
                                                               const SideBytes& side);
// Counts those digits: "IPC message is too large" when they bring the message past the bound. Reads
// the bytes in blocks, no further than it takes to pass it.
Result<void> count_bytes(const BytesToCount& bytes);
// Both in turn: the whole check.
Result<void> check_bytes_markers(std::string_view message_text, const SideBytes& side);
// The size of `text` with each marker of `side` in it written as the array of numbers its bytes make
// (what a value costs as JSON text, known before anything is made of it) when it is at most `limit`;
// once it is known to be past `limit`, some size past it. Bytes are counted only when one digit and a
// comma each stay within `limit`, and no further than it takes to pass it.
std::size_t page_json_size(std::string_view text, const SideBytes* side, std::size_t limit = SIZE_MAX - 1);
// Outside JSON text (parse_outside_json) with each marker of `side` in it made the array of numbers
// its bytes make; none for text that is not one JSON value or nests deeper than kMaxJsonDepth.
std::optional<Json> parse_page_json(std::string_view text, const SideBytes* side);
// `text` with each marker of `side` in it written as the array of numbers its bytes make: the JSON
// text of the value parse_page_json() makes, without making it. None when no marker stands in it: the
// text is then that JSON itself.
std::optional<std::string> page_json_text(std::string_view text, const SideBytes* side);

// The payload of a call: a parsed JSON value (normally an object of named arguments) or raw bytes.
class InvokePayload {
public:
    // Json: a parsed value. JsonText: the arguments' JSON text as the page sent it, so a reader can
    // take a large byte array without building a node per element. Bytes: a raw byte payload.
    enum class Kind { Json, Bytes, JsonText };

    InvokePayload() : m_value(Json()) {}
    static InvokePayload json(Json value);
    static InvokePayload bytes(Bytes value);
    // Bytes that `owner` keeps, handed on where they are (a page's buffer in its sealed mapping).
    static InvokePayload bytes(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes);
    static InvokePayload json_text(std::string text);
    static InvokePayload json_text(SharedText text);
    // The text with bytes that came beside it (see SideBytes).
    static InvokePayload json_text(SharedText text, std::shared_ptr<const SideBytes> side);

    Kind kind() const { return static_cast<Kind>(m_value.index()); }
    bool is_bytes() const { return kind() == Kind::Bytes; }
    // The parsed value for Json and JsonText (parsed on first use; text that is invalid or nested
    // deeper than kMaxJsonDepth, or whose bytes beside it pass the bound (bytes_within_bound), reads
    // as null).
    // Not for concurrent use: a call's payload belongs to one thread at a time.
    const Json& json() const;
    // Only when kind() == Bytes / JsonText respectively. The bytes stay valid while the payload lives.
    std::span<const std::uint8_t> bytes() const { return std::get<1>(m_value).bytes; }
    std::string_view json_text() const { return std::get<2>(m_value).text; }
    // The bytes beside a JsonText payload; nullptr when none came.
    const SideBytes* side_bytes() const { return m_side.get(); }
    // Bytes that came beside the text (or as the byte payload) which size_bytes_markers() left to
    // count; bytes_within_bound() counts them.
    void count_later(std::shared_ptr<const BytesToCount> bytes) { m_to_count = std::move(bytes); }
    // Whether those bytes keep the message within kMaxPageMessage ("IPC message is too large" when
    // not): counted on the first use, on the calling thread, and the outcome kept. Asked once the
    // call's command is known and the access check has let it through, before any argument is read (the
    // command layer asks first, and json() does), so that a call to a command that does not exist, or
    // one the access check refuses, has none of its bytes read into the process.
    Result<void> bytes_within_bound() const;

private:
    struct SharedBytes {
        std::shared_ptr<const void> owner;
        std::span<const std::uint8_t> bytes;  // inside what `owner` keeps
    };
    std::variant<Json, SharedBytes, SharedText> m_value;
    std::shared_ptr<const SideBytes> m_side;
    mutable std::shared_ptr<const Json> m_parsed;
    // Left to count until bytes_within_bound() has counted them; then what it found.
    mutable std::shared_ptr<const BytesToCount> m_to_count;
    mutable bool m_past_bound = false;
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
    // Resolves it with a byte array, the same answer as its JSON text (an array of numbers) would be;
    // a page that asked for bytes gets them without a text form. Any thread.
    bool resolve_bytes(Bytes bytes) const;
    // The same with bytes the command wrote into an AnswerBytes: a large answer goes to the page in the
    // shared file it was written into, never copied on this side. Any thread.
    bool resolve_bytes(AnswerBytes bytes) const;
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

// ---- Page messages ----
//
// A page's message is one JSON object (docs/page-api.md, "Wire format"):
//   {"cmd": "<name>", "kind": "json" | "bytes", "payload": <value>, "headers": {...}, "answer": "bytes"}
// The envelope is split in one linear pass that checks the whole text and keeps nothing of the
// payload but its text: nothing is made of the arguments before the command is known and its caller
// judged, and then only what its readers ask for. Headers are checked to be JSON like the rest but
// never read (the framework does not pass them on). Pure functions; any thread.

// A message above this size is refused before it is read: a 32 MiB request body sent as a JSON array
// takes up to four characters per byte, plus the envelope and the other arguments.
inline constexpr std::size_t kMaxPageMessage = std::size_t{160} << 20;

enum class PagePayloadKind { Json, Bytes };

struct PageMessage {
    std::string command;
    PagePayloadKind kind = PagePayloadKind::Json;
    // Json: the payload's exact JSON text ("{}" when the message has none). Bytes: the base64 text,
    // unescaped, or, for bytes that came beside the text, the marker's text in payload_text.
    std::string_view payload_text;
    std::string bytes_base64;
    // "answer": "bytes": the page asks for a byte-array answer as bytes (docs/page-api.md).
    bool answer_bytes = false;
    // "token": the token of the markers of bytes beside the text (SideBytes); empty without one, or
    // when it is not 16 to 64 letters, digits and dashes.
    std::string bytes_token;
};

// Refusals: "IPC message is too large", "IPC message is not a JSON object", "IPC message has no
// command name", "IPC byte payload is not base64 text", and for a string that JSON.stringify wrote of
// a lone UTF-16 surrogate, which no reader here takes, "IPC message has a lone UTF-16 surrogate in a
// string (\udXXX at byte N)". A member given twice counts with its last value, as JSON.parse in the
// page would take it. `payload_text` points into `text`.
Result<PageMessage> split_page_message(std::string_view text);

// Outside JSON text parsed in linear time (base/outside_json.h).
using korvane::parse_outside_json;

// The answer texts the framework itself gives.
// "Command {name} not found", the name clipped like any outside input quoted in an error.
std::string command_not_found(std::string_view command);
inline constexpr const char* kNotWebviewWindow = "current webview is not a WebviewWindow";

}  // namespace korvane::fw
