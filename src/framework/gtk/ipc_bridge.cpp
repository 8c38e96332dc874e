#include "framework/gtk/ipc_bridge.h"

#include <glib.h>

#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "base/json_bytes.h"
#include "base/json_outline.h"
#include "base/json_text.h"
#include "framework/gtk/page_bytes_channel.h"
#include "framework/gtk/page_call_protocol.h"
#include "framework/ipc.h"
#include "framework/page_bytes.h"

static_assert(korvane::fw::kAnswerFileThreshold == korvane::gtk::kInlineBytesLimit,
              "an answer goes into a file from the size on that the channel sends in one");

namespace korvane::gtk {

namespace {

static_assert(PendingLimits{}.bytes == 2 * fw::kMaxPageMessage,
              "a view's waiting calls hold two messages' worth");

// A call read: its request (what parse_ipc_request gives). Read by a worker, it is the main thread's
// once `done` (set on the main thread when the worker's task has ended).
struct ReadCall {
    std::optional<Result<fw::IpcRequest>> request;
    bool answer_bytes = false;
    bool done = false;
};

// A call that waits for its turn: its message (kept for its reply), what its admission read (its text
// among it) and counted, the page and document that sent it, and, for a large one, its reading on a
// worker thread (taken once done).
struct WaitingCall {
    WebKitUserMessage* message = nullptr;
    AdmittedCall admitted;
    guint64 page = 0;
    std::uint64_t document = 0;
    std::shared_ptr<ReadCall> read;

    WaitingCall(WebKitUserMessage* call, AdmittedCall read, guint64 page_id, std::uint64_t document_number)
        : message(WEBKIT_USER_MESSAGE(g_object_ref(call))),
          admitted(std::move(read)),
          page(page_id),
          document(document_number) {}
    WaitingCall(WaitingCall&& other) noexcept
        : message(std::exchange(other.message, nullptr)),
          admitted(std::move(other.admitted)),
          page(other.page),
          document(other.document),
          read(std::move(other.read)) {}
    WaitingCall(const WaitingCall&) = delete;
    WaitingCall& operator=(const WaitingCall&) = delete;
    WaitingCall& operator=(WaitingCall&&) = delete;
    ~WaitingCall() {
        if (message != nullptr) g_object_unref(message);
    }
};

struct HandlerBox {
    IpcHandler handler;
    PendingLimits limits;
    WebKitWebView* view = nullptr;  // the view whose handlers hold the box
    std::shared_ptr<PendingCalls> pending = std::make_shared<PendingCalls>();
    // Documents committed in the view so far: a call that waited is taken only for the document that
    // sent it, or it would be judged by the page that replaced it.
    std::uint64_t documents = 0;
    std::deque<WaitingCall> waiting;
    guint turn = 0;  // the idle source that takes the next waiting call
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);

    HandlerBox(IpcHandler call_handler, PendingLimits call_limits, WebKitWebView* web_view)
        : handler(std::move(call_handler)), limits(call_limits), view(web_view) {}
    HandlerBox(const HandlerBox&) = delete;
    HandlerBox& operator=(const HandlerBox&) = delete;
    ~HandlerBox() {
        *alive = false;
        if (turn != 0) g_source_remove(turn);
    }
};

// A call's text or bytes from this size on cost the main thread enough to wait their turn behind the
// other views' calls (below). The page API sends them in the message's file (kInlineBytesLimit).
constexpr std::size_t kHeavyCall = std::size_t{64} << 10;

void free_handler_box(gpointer data, GClosure*) {
    delete static_cast<HandlerBox*>(data);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_COMMITTED) ++static_cast<HandlerBox*>(data)->documents;
}

// Reads the call's text: its envelope split, its markers checked, nothing made of its arguments. Any
// thread.
void read_call(const std::optional<BufferList>& buffers, const std::string& refusal, ReadCall& read) {
    if (!buffers) {
        read.request = Err(refusal);
        return;
    }
    // The call's text as sent, without a copy: the arguments are read inside the message or its file,
    // which the bytes keep.
    auto* owner = new std::shared_ptr<const void>(buffers->owner);
    GBytes* bytes = g_bytes_new_with_free_func(
        buffers->text.data(), buffers->text.size(),
        [](gpointer data) { delete static_cast<std::shared_ptr<const void>*>(data); }, owner);
    read.request =
        parse_ipc_request(bytes, fw::SideBytes{buffers->owner, buffers->spans, {}}, &read.answer_bytes);
    g_bytes_unref(bytes);
}

// Hands a call to the handler with its reply, reading it first unless a worker did.
void take_call(HandlerBox& box, WaitingCall call) {
    ReadCall read;
    if (call.read && call.read->done) {
        read = std::move(*call.read);
    } else {
        read_call(call.admitted.buffers, call.admitted.refusal, read);
    }
    auto reply = std::make_unique<IpcReply>(call.message, std::move(call.admitted.counted));
    if (read.answer_bytes) reply->answer_bytes();
    box.handler(std::move(*read.request), std::move(reply));
}

// The next waiting call of the view, one per turn of the main loop at idle priority: WebKit hands
// over the calls of every web process at a higher one, so a call of another view, which has nothing
// before it, is taken before the rest of this view's.
gboolean next_turn(gpointer data) {
    auto* box = static_cast<HandlerBox*>(data);
    const std::shared_ptr<bool> alive = box->alive;
    // A call still read by its worker holds the ones behind it; the worker's end calls again.
    const WaitingCall& front = box->waiting.front();
    if (front.read && !front.read->done) {
        box->turn = 0;
        return G_SOURCE_REMOVE;
    }
    WaitingCall call = std::move(box->waiting.front());
    box->waiting.pop_front();
    // A call of a page or a document that the view no longer shows is dropped unanswered, as one that
    // arrives for another page id is.
    if (call.page == webkit_web_view_get_page_id(box->view) && call.document == box->documents)
        take_call(*box, std::move(call));
    if (!*alive) return G_SOURCE_REMOVE;
    if (!box->waiting.empty()) return G_SOURCE_CONTINUE;
    box->turn = 0;
    return G_SOURCE_REMOVE;
}

void schedule_turn(HandlerBox& box) {
    if (box.turn == 0 && !box.waiting.empty()) box.turn = g_idle_add(next_turn, &box);
}

// What a worker reads: the call's text and buffers, and where the reading goes. Its end comes back on
// the main thread, to the view's box if it is still there.
struct WorkerRead {
    std::optional<BufferList> buffers;
    std::string refusal;
    std::shared_ptr<ReadCall> read;
    HandlerBox* box = nullptr;
    std::shared_ptr<bool> alive;
};

void run_worker_read(GTask* task, gpointer, gpointer data, GCancellable*) {
    auto* work = static_cast<WorkerRead*>(data);
    ReadCall read;
    // Its files were only mapped. Its text, which the split reads whole, is read in here, not on the
    // main thread. The bytes beside it are not: the guard sizes them without reading them, and they are
    // read, if at all, once the command is known and its caller judged, on the thread that runs it: by
    // the count that the bytes' sizes may have left open (fw::InvokePayload::bytes_within_bound), and
    // by the command that takes them. A call refused by its size, its command or its caller has none
    // of them read into this process. (The program's commands that read bytes on the main thread take
    // chunks of 256 KiB: a few faults, each mapping the written pages around it.)
    if (work->buffers) read_in_text(*work->buffers);
    read_call(work->buffers, work->refusal, read);
    // The main thread looks at these only once this task has ended.
    work->read->request = std::move(read.request);
    work->read->answer_bytes = read.answer_bytes;
    g_task_return_boolean(task, TRUE);
}

void end_worker_read(GObject*, GAsyncResult* result, gpointer) {
    auto* done = static_cast<WorkerRead*>(g_task_get_task_data(G_TASK(result)));
    done->read->done = true;
    if (*done->alive) schedule_turn(*done->box);
}

// A large call's text is read by a worker, so that a page's message never holds the main thread for
// the length of its text: the main thread only counts it, maps its files without reading them and, in
// its turn, hands its request on.
void read_on_worker(HandlerBox& box, WaitingCall& call) {
    call.read = std::make_shared<ReadCall>();
    auto* work = new WorkerRead{call.admitted.buffers, call.admitted.refusal, call.read, &box, box.alive};
    GTask* task = g_task_new(nullptr, nullptr, end_worker_read, nullptr);
    g_task_set_task_data(task, work, [](gpointer data) { delete static_cast<WorkerRead*>(data); });
    g_task_run_in_thread(task, run_worker_read);
    g_object_unref(task);
}

gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
    if (g_strcmp0(webkit_user_message_get_name(message), kPageCallMessage) != 0) return FALSE;
    auto* box = static_cast<HandlerBox*>(data);
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(kPageCallType)))
        return TRUE;
    // A call of a page that the view no longer shows (its web process was swapped for another) is
    // dropped: its answer has no page to go to.
    guint64 page = 0;
    g_variant_get_child(parameters, 0, "t", &page);
    if (page != webkit_web_view_get_page_id(view)) return TRUE;
    GVariant* text = g_variant_get_child_value(parameters, 1);
    GVariant* list = g_variant_get_child_value(parameters, 2);
    // A call that came with a file is large (the page API puts a text or a buffer there from
    // kInlineBytesLimit up), whatever its entries say; one without by the size of its inline text and
    // buffers. Its bytes are as much the worker's as its text: the guard may have to count them.
    GVariant* inline_text = g_variant_get_child_value(text, 0);
    GUnixFDList* fds = webkit_user_message_get_fd_list(message);
    const bool heavy = (fds != nullptr && g_unix_fd_list_get_length(fds) > 0) ||
                       g_variant_get_size(inline_text) >= kHeavyCall ||
                       g_variant_get_size(list) >= kHeavyCall;
    g_variant_unref(inline_text);
    // Counted, and its bytes read, as it arrives: what a view's calls hold is bounded whether they are
    // taken at once or wait. A large call's files are mapped unread: its worker reads its text.
    AdmittedCall admitted = admit_call(box->pending, box->limits, text, list, fds, fw::kMaxPageMessage,
                                       heavy ? FilePages::Later : FilePages::Read);
    g_variant_unref(list);
    g_variant_unref(text);
    WaitingCall call(message, std::move(admitted), page, box->documents);
    // A view's calls are taken in the order they came; a large one, and any behind it, waits for its
    // turn, so that what one page sends cannot hold the calls of the others.
    if (box->waiting.empty() && !heavy) {
        take_call(*box, std::move(call));
        return TRUE;
    }
    if (heavy) read_on_worker(*box, call);
    box->waiting.push_back(std::move(call));
    schedule_turn(*box);
    return TRUE;
}

}  // namespace

Result<fw::IpcRequest> parse_ipc_request(GBytes* message, fw::SideBytes side_bytes, bool* answer_bytes) {
    // As bytes rather than a C string: the length comes without a scan, and a NUL inside the page's
    // text cannot cut it short.
    gsize size = 0;
    const auto* chars = static_cast<const char*>(g_bytes_get_data(message, &size));
    const std::string_view text(chars == nullptr ? "" : chars, size);
    fw::PageMessage message_parts = TRY(fw::split_page_message(text));
    std::shared_ptr<const fw::SideBytes> side;
    // What the sizes of the bytes leave open is counted only once the command is known and its caller
    // judged (fw::InvokePayload::bytes_within_bound): a call refused by either has none of its bytes
    // read here.
    std::shared_ptr<const fw::BytesToCount> to_count;
    if (!side_bytes.buffers.empty()) {
        side_bytes.token = std::move(message_parts.bytes_token);
        // Before any reader makes anything of the markers.
        to_count = TRY(fw::size_bytes_markers(text, side_bytes));
        side = std::make_shared<const fw::SideBytes>(std::move(side_bytes));
    }
    fw::IpcRequest request;
    request.command = std::move(message_parts.command);
    if (message_parts.kind == fw::PagePayloadKind::Bytes && !message_parts.payload_text.empty()) {
        const auto* beside = fw::side_bytes_of(message_parts.payload_text, side.get());
        if (beside == nullptr) return Err("IPC byte payload names bytes that the message does not carry");
        // Handed on where they came, in the sealed mapping or the message: no copy, and nothing the
        // page can change any more.
        request.payload = fw::InvokePayload::bytes(side->owner, *beside);
        request.payload.count_later(std::move(to_count));
    } else if (message_parts.kind == fw::PagePayloadKind::Bytes) {
        std::optional<std::vector<std::uint8_t>> decoded = fw::decode_page_bytes(message_parts.bytes_base64);
        if (!decoded) return Err("IPC byte payload is not base64 text");
        request.payload = fw::InvokePayload::bytes(std::move(*decoded));
    } else {
        // No copy of the arguments: the command layer reads them inside the message, which the
        // request keeps alive on whichever thread runs the command (a GBytes may be released on any).
        std::shared_ptr<GBytes> owner(g_bytes_ref(message), g_bytes_unref);
        request.payload = fw::InvokePayload::json_text(
            fw::SharedText{std::move(owner), message_parts.payload_text}, std::move(side));
        request.payload.count_later(std::move(to_count));
    }
    if (answer_bytes != nullptr) *answer_bytes = message_parts.answer_bytes;
    return request;
}

IpcReply::IpcReply(WebKitUserMessage* call) : m_call(WEBKIT_USER_MESSAGE(g_object_ref(call))) {}

IpcReply::IpcReply(WebKitUserMessage* call, PendingCall counted) : IpcReply(call) {
    m_counted = std::move(counted);
}

IpcReply::~IpcReply() {
    release();
}

void IpcReply::release() {
    if (m_call != nullptr) g_object_unref(m_call);
    m_call = nullptr;
    m_counted.release();
}

void IpcReply::resolve(std::string json_text) {
    if (m_answer_bytes && !json_text.empty() && json_text.front() == '[') {
        if (auto bytes = decode_byte_array(json_text)) {
            send_bytes(*bytes);
            return;
        }
    }
    if (m_answer_bytes && !json_text.empty() && json_text.front() == '{' && send_record_bytes(json_text))
        return;
    // The outcome character goes in front of the text in place: no second copy of a large answer.
    json_text.insert(json_text.begin(), '1');
    send_text(std::move(json_text));
}
void IpcReply::resolve_bytes(fw::Bytes bytes) {
    if (m_answer_bytes) {
        send_bytes(bytes);
        return;
    }
    std::string text = "1";
    append_byte_array(text, bytes);
    send_text(std::move(text));
}

void IpcReply::resolve_answer_bytes(fw::AnswerBytes bytes) {
    if (!m_answer_bytes || bytes.file() < 0) {
        resolve_bytes(std::move(bytes).take());
        return;
    }
    if (m_call == nullptr) return;
    BufferListWriter list;
    list.add_file(bytes.file(), bytes.size());
    send_list("2", list);
}

void IpcReply::reject(std::string_view json_text) {
    send('0', json_text);
}

void IpcReply::send(char outcome, std::string_view json_text) {
    std::string text;
    text.reserve(json_text.size() + 1);
    text += outcome;
    text += json_text;
    send_text(std::move(text));
}

void IpcReply::send_text(std::string text) {
    if (m_call == nullptr) return;
    // The message takes the text over: no copy on this side.
    auto* owned = new std::string(std::move(text));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
    GVariant* body = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE);
    g_bytes_unref(bytes);
    GVariant* none = g_variant_new_array(G_VARIANT_TYPE(kBufferType), nullptr, 0);
    webkit_user_message_send_reply(
        m_call, webkit_user_message_new(kPageAnswerMessage, g_variant_new("(@ay@a(ayhtt))", body, none)));
    release();
}

bool IpcReply::send_record_bytes(std::string_view json_text) {
    // "3{"paths":[[key,...],...],"value":<the answer with each byte array written as 0>}": the page
    // puts the i-th buffer where the i-th path leads.
    std::string text = "3";
    RecordBytes taken;
    if (!take_record_bytes(json_text, text, taken)) return false;
    // More arrays than a list may hold go as the record's text, number arrays and all: the module
    // would refuse the list (kMaxBuffers).
    if (taken.arrays.size() > kMaxBuffers) return false;
    send_with_buffers(text, taken.arrays);
    return true;
}

void IpcReply::send_bytes(const std::vector<uint8_t>& bytes) {
    const std::span<const uint8_t> buffer(bytes);
    send_with_buffers("2", std::span(&buffer, 1));
}

void IpcReply::send_with_buffers(std::string_view text, std::span<const std::span<const uint8_t>> buffers) {
    if (m_call == nullptr) return;
    BufferListWriter list;
    for (const auto& buffer : buffers)
        list.add(buffer.data(), buffer.size());
    send_list(text, list);
}

void IpcReply::send_list(std::string_view text, BufferListWriter& list) {
    GUnixFDList* fds = nullptr;
    GVariant* list_value = list.finish(&fds);
    GVariant* parameters = g_variant_new(
        "(@ay@a(ayhtt))", g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text.data(), text.size(), 1),
        list_value);
    webkit_user_message_send_reply(
        m_call, fds != nullptr ? webkit_user_message_new_with_fd_list(kPageAnswerMessage, parameters, fds)
                               : webkit_user_message_new(kPageAnswerMessage, parameters));
    if (fds != nullptr) g_object_unref(fds);
    release();
}

void install_ipc(WebKitWebView* view, IpcHandler handler, PendingLimits limits) {
    auto* box = new HandlerBox(std::move(handler), limits, view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), box);
    g_signal_connect_data(view, "user-message-received", G_CALLBACK(on_user_message), box, free_handler_box,
                          GConnectFlags{});
}

namespace {

constexpr std::string_view kDispatchOpen = "window.__KORVANE_DISPATCH__&&window.__KORVANE_DISPATCH__(";
constexpr std::string_view kDispatchClose = ");";

template <std::size_t N>
std::size_t pieces_size(const std::array<std::string_view, N>& pieces) {
    std::size_t size = 0;
    for (std::string_view piece : pieces)
        size += piece.size();
    return size;
}

// The message's JSON text is given in pieces that meet at ASCII characters (the message's own
// punctuation), and each piece is escaped straight into the script: the same literal as the joined
// text's, without a copy of the whole message first.
template <std::size_t N>
std::string dispatch_script_of(const std::array<std::string_view, N>& pieces) {
    const std::size_t size = pieces_size(pieces);
    std::string script;
    // Room for a few escapes: a message is mostly text that stands as it is.
    script.reserve(kDispatchOpen.size() + size + size / 16 + kDispatchClose.size() + 64);
    script += kDispatchOpen;
    script += '"';
    for (std::string_view piece : pieces)
        append_json_string_content(script, piece, JsonQuoting::Script);
    script += '"';
    script += kDispatchClose;
    return script;
}

// The pieces of an event's message: the event's name is given as its JSON literal.
std::array<std::string_view, 7> event_pieces(std::string_view event_literal, std::string_view payload_json,
                                             std::string_view source_json) {
    return {R"({"kind":"event","event":)",
            event_literal,
            R"(,"payload":)",
            payload_json,
            source_json.empty() ? std::string_view() : std::string_view(R"(,"source":)"),
            source_json,
            "}"};
}

}  // namespace

std::string event_dispatch_script(std::string_view event, std::string_view payload_json,
                                  std::string_view source_json) {
    const std::string event_literal = json_string_literal(event);
    return dispatch_script_of(event_pieces(event_literal, payload_json, source_json));
}

std::string channel_dispatch_script(uint64_t id, std::string_view message_json) {
    const std::string head = R"({"kind":"channel","id":)" + std::to_string(id) + R"(,"message":)";
    return dispatch_script_of(std::array<std::string_view, 3>{head, message_json, "}"});
}

void run_page_script(WebKitWebView* view, const std::string& script) {
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

namespace {

// The bytes of page events in flight to one view, kept on the view.
constexpr const char* kEventsInFlightKey = "korvane-page-events-in-flight";

struct EventInFlight {
    std::shared_ptr<std::size_t> in_flight;
    std::size_t bytes = 0;
};

void on_page_event_run(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<EventInFlight> event(static_cast<EventInFlight*>(data));
    *event->in_flight -= event->bytes;
    // A page that has gone, or a web process that ended, answers with an error: the event is over all
    // the same.
    WebKitUserMessage* reply =
        webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
    if (reply != nullptr) g_object_unref(reply);
}

}  // namespace

bool send_page_event(WebKitWebView* view, std::string_view event, std::string_view payload_json,
                     std::string_view source_json) {
    auto* kept =
        static_cast<std::shared_ptr<std::size_t>*>(g_object_get_data(G_OBJECT(view), kEventsInFlightKey));
    if (kept == nullptr) {
        kept = new std::shared_ptr<std::size_t>(std::make_shared<std::size_t>(0));
        g_object_set_data_full(G_OBJECT(view), kEventsInFlightKey, kept, [](gpointer data) {
            delete static_cast<std::shared_ptr<std::size_t>*>(data);
        });
    }
    std::size_t& in_flight = **kept;
    const std::string event_literal = json_string_literal(event);
    const auto pieces = event_pieces(event_literal, payload_json, source_json);
    const std::size_t size = pieces_size(pieces);
    // A page that floods another mostly meets a full view: refused before anything is written for it.
    if (in_flight > 0 && in_flight + size > kPageEventBytesInFlight) return false;
    // The message's text is written once, into the message's file when it is large.
    BufferListWriter writer;
    GVariant* text = writer.text(pieces);
    GUnixFDList* fds = nullptr;
    g_variant_unref(g_variant_ref_sink(writer.finish(&fds)));
    GVariant* parameters = g_variant_new(
        "(@ay@(ayhtt))", g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, event.data(), event.size(), 1), text);
    WebKitUserMessage* message =
        fds != nullptr ? webkit_user_message_new_with_fd_list(kPageEventMessage, parameters, fds)
                       : webkit_user_message_new(kPageEventMessage, parameters);
    if (fds != nullptr) g_object_unref(fds);
    in_flight += size;
    webkit_web_view_send_message_to_page(view, message, nullptr, on_page_event_run,
                                         new EventInFlight{*kept, size});
    return true;
}

}  // namespace korvane::gtk
