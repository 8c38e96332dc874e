// IPC between a webview's top-frame page and the native side, on WebKitGTK.
// Owner: the GTK backend; every function here runs on the main (GTK) thread.
// The page API itself is given to the top frame of every page by the program's web-process module
// (web_process/page_api_extension.h), which sends its calls to the view as user messages
// (page_call_protocol.h). install_ipc() receives them on one view: each arrives at the handler given to
// it as the framework's request (fw::IpcRequest) with its answer path (IpcReply, the framework's
// fw::IpcReply on the message's own reply); events and channel messages go to the page as dispatch
// scripts (event_dispatch_script(), channel_dispatch_script()).
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "framework/backend.h"
#include "framework/gtk/page_bytes_channel.h"
#include "framework/ipc.h"

namespace korvane::gtk {

// Reads one request text of the wire format in docs/page-api.md without building nodes of the
// payload (fw::split_page_message); the refusals are its texts. A JSON payload keeps `message` alive
// and is a view of its text there, with the outline the split made of it, so the arguments are never
// copied. Any thread.
// `side`: the bytes that came beside the text (no buffers: none), whose token the message's envelope
// gives; a byte payload given as a marker takes its buffer from there. The markers are checked first,
// as far as the buffers' sizes decide (fw::size_bytes_markers); what they leave open the request's
// payload counts once its command is known (fw::InvokePayload::bytes_within_bound).
// `answer_bytes`, when given, is set to whether the page asked for a byte-array answer as bytes: the
// reply's concern (IpcReply::answer_bytes), which the engine never sees.
Result<fw::IpcRequest> parse_ipc_request(GBytes* message, fw::SideBytes side = {},
                                         bool* answer_bytes = nullptr);

// The single-use answer to one request, on the reply of the page's message. Main thread only. Dropping
// it unanswered leaves the page's promise pending (a restart command never answers).
class IpcReply final : public fw::IpcReply {
public:
    explicit IpcReply(WebKitUserMessage* call);
    // With the count of the call among its view's waiting calls, kept until it is answered or dropped.
    IpcReply(WebKitUserMessage* call, PendingCall counted);
    IpcReply(const IpcReply&) = delete;
    IpcReply& operator=(const IpcReply&) = delete;
    ~IpcReply() override;

    // Answers that are byte arrays go as bytes (the page asked for a Uint8Array).
    void answer_bytes() { m_answer_bytes = true; }
    // json_text must be one JSON text; the page resolves its promise with the parsed value, or, for a
    // byte array when answer_bytes() was asked for, with a Uint8Array of its bytes; an object's
    // byte-array fields then become Uint8Arrays too.
    void resolve(std::string json_text) override;
    // A byte-array answer: as bytes when answer_bytes() was asked for (no text form on either side),
    // else as the array's JSON text.
    void resolve_bytes(fw::Bytes bytes) override;
    // The same with bytes a command wrote into an AnswerBytes: from a file, that file goes to the page
    // as it is, sealed (the bytes are not copied again on this side).
    void resolve_answer_bytes(fw::AnswerBytes bytes) override;
    // The page rejects its promise with the parsed value (the shell sends a JSON string).
    void reject(std::string_view json_text) override;

private:
    void send(char outcome, std::string_view json_text);
    void send_text(std::string text);
    void release();
    void send_bytes(const std::vector<uint8_t>& bytes);
    // A record answer with byte-array fields: "3" and the record, its byte arrays beside the text
    // (docs/page-api.md). False, with nothing sent, when it has none, or more than a list may hold
    // (kMaxBuffers).
    bool send_record_bytes(std::string_view json_text);
    void send_with_buffers(std::string_view text, std::span<const std::span<const uint8_t>> buffers);
    void send_list(std::string_view text, BufferListWriter& list);
    WebKitUserMessage* m_call = nullptr;
    bool m_answer_bytes = false;
    PendingCall m_counted;
};

using IpcHandler = std::function<void(Result<fw::IpcRequest> request, std::unique_ptr<fw::IpcReply> reply)>;

// Receives the calls of the view's top-frame page. The handler is called for every call of the page the
// view now shows (a call that names another page of the view, e.g. one of a process it has left, is
// dropped unanswered); a request that cannot be read, one beyond `limits`, or one with more buffers
// beside its text than kMaxBuffers (refused as it arrives, before any is looked at), arrives as an
// error (the caller rejects it). Calls are counted and their bytes mapped as they arrive, and handed on
// in the order they came: a small one at once; a large one (64 KiB of text or of bytes beside it or
// more, which the page API sends in the message's file, mapped unread here), and every call behind it,
// is read on a worker (its text's pages read in, its envelope split and its byte markers checked by the
// buffers' sizes, fw::size_bytes_markers; the bytes beside the text are left unread for the command
// that takes them) and handed on one per turn of the main loop at idle priority, so that one page's
// large calls never hold another view's calls, and is dropped unanswered when the view has committed
// another document meanwhile. The handler object lives as long as the view.
void install_ipc(WebKitWebView* view, IpcHandler handler, PendingLimits limits = {});

// The scripts that hand one message to the page-side dispatcher (docs/page-api.md, native → page):
// an event, and a message on a page's channel. The message's JSON text travels as a string literal
// that the page parses with JSON.parse, so a key such as "__proto__" keeps its JSON meaning; it is
// escaped into the script piece by piece, never written whole on its own first. The payload and the
// channel's message are JSON texts; `source_json` is empty or the emitting page's {"window",
// "origin"}, added as "source".
std::string event_dispatch_script(std::string_view event, std::string_view payload_json,
                                  std::string_view source_json = {});
std::string channel_dispatch_script(uint64_t id, std::string_view message_json);

// Runs a dispatch script in the page world of the top frame; failures (no page, no API) are dropped.
void run_page_script(WebKitWebView* view, const std::string& script);

// The events that pages emitted which the view's web process has not yet run may come to this many
// bytes of their messages' text: beyond, a further one is not sent (one alone always is). A page that
// emits faster than another page takes its events would otherwise pile them up in this process, and
// hold that page's own calls and answers behind them.
inline constexpr std::size_t kPageEventBytesInFlight = std::size_t{2} << 20;
// Sends an event that a page emitted to the view's page (kPageEventMessage, page_call_protocol.h: the
// same message as event_dispatch_script() hands the dispatcher, as text, not as a script), counted
// among those in flight until the web process has run it; false, with nothing sent, when it would
// pass the bound.
bool send_page_event(WebKitWebView* view, std::string_view event, std::string_view payload_json,
                     std::string_view source_json);

}  // namespace korvane::gtk
